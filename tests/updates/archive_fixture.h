#pragma once

#include "qvservice/ServiceFixture.h"
#include "updates/VersionInfo.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <vector>

namespace qvtest {

// Builds real archives from a folder tree and publishes them with their digests.
class ArchiveFixture : public qvservice::ServiceFixture {
protected:
    // A folder under the fixture's scratch space, for laying out an archive's content.
    QString scratch(const QString& relative);
    // "tar -czf" of `dir`'s content (its entries at the archive's top level).
    QByteArray tarGz(const QString& dir, const QStringList& options = {});
    QByteArray zip(const QString& dir);
    // A gzip-compressed tar written header by header: what tar itself will not write, such as
    // a hard link to an absolute path or with "..". Type '0' file, '1' hard link, '2' link.
    struct TarEntry {
        char type;
        QByteArray name;
        QByteArray linkTarget;
        QByteArray data;
    };
    static QByteArray rawTarGz(const std::vector<TarEntry>& entries);
    // `zip` with every entry claiming `size` uncompressed bytes, in its local and central
    // headers alike: what a listing reports, whatever the data inflates to.
    static QByteArray withClaimedSizes(QByteArray zip, quint32 size);
    // A file of `bytes` zeros that takes no room (a hole).
    static void writeHole(const QString& path, qint64 bytes);
    static QString sha256(const QByteArray& bytes);
    // Publishes `bytes` at downloads/<name>; the offer carries the URL and the digest.
    qv::VersionInfo publish(const QString& name, const QByteArray& bytes,
                            const QString& version = "2.0.0");

    QTemporaryDir scratch_;
};

} // namespace qvtest
