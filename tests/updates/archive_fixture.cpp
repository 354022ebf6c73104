/*
 * Builds archive bytes for tests in two ways and publishes them for download. Folder trees go
 * through the system tar and zip, which write a temporary file in scratch_ that is read back and
 * deleted. Hand-made tar headers are assembled in memory and piped through gzip. Either result can
 * then be published, with a digest taken from the same bytes.
 */
#include "archive_fixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace qvtest {

namespace {

// Deleting the output after reading matters because callers reuse one fixed name per format, and
// zip would add to an archive that already exists.
QByteArray runAndRead(const QString& program, const QStringList& arguments, const QString& cwd,
                      const QString& output) {
    QProcess process;
    process.setWorkingDirectory(cwd);
    process.start(program, arguments);
    process.waitForFinished(60000);
    EXPECT_EQ(process.exitCode(), 0) << program << " " << arguments.join(' ') << " "
                                     << QString::fromUtf8(process.readAllStandardError());
    QFile file(output);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    file.remove();
    return bytes;
}

} // namespace

QString ArchiveFixture::scratch(const QString& relative) {
    const QString path = scratch_.filePath(relative);
    QDir().mkpath(path);
    return path;
}

QByteArray ArchiveFixture::tarGz(const QString& dir, const QStringList& options) {
    const QString output = scratch_.filePath("out.tar.gz");
    QStringList entries =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System);
    // tar refuses to create an archive with no members named, so an empty folder passes an empty
    // name list through -T instead.
    if (entries.isEmpty())
        return runAndRead("/usr/bin/tar", QStringList{"-czf", output, "-T", "/dev/null"} + options,
                          dir, output);
    return runAndRead("/usr/bin/tar", QStringList{"-czf", output} + options + entries, dir, output);
}

QByteArray ArchiveFixture::zip(const QString& dir) {
    const QString output = scratch_.filePath("out.zip");
    // -y stores symbolic links as links rather than the files they point to.
    return runAndRead("/usr/bin/zip", {"-q", "-r", "-y", output, "."}, dir, output);
}

QByteArray ArchiveFixture::rawTarGz(const std::vector<TarEntry>& entries) {
    QByteArray tar;
    // Writes width - 1 zero-padded octal digits and leaves the field's last byte NUL: 0644 in
    // width 8 becomes "0000644" plus NUL.
    const auto octal = [](QByteArray& header, int at, int width, qint64 value) {
        const QByteArray digits = QByteArray::number(value, 8).rightJustified(width - 1, '0');
        header.replace(at, width - 1, digits);
    };
    for (const TarEntry& entry : entries) {
        QByteArray header(512, '\0');
        // Replacing exactly as many bytes as are inserted keeps the header at 512; names past 100
        // bytes are cut.
        header.replace(0, std::min<qsizetype>(entry.name.size(), 100), entry.name.left(100));
        octal(header, 100, 8, entry.type == '2' ? 0777 : 0644);
        octal(header, 108, 8, 0);
        octal(header, 116, 8, 0);
        octal(header, 124, 12, entry.data.size());
        octal(header, 136, 12, 1'700'000'000);
        header[156] = entry.type;
        header.replace(157, std::min<qsizetype>(entry.linkTarget.size(), 100),
                       entry.linkTarget.left(100));
        // The literal is split so that \0 and the following 00 are not read as one octal escape,
        // and the explicit length keeps the embedded NUL.
        header.replace(257, 8,
                       QByteArray("ustar\0"
                                  "00",
                                  8));
        // The checksum is summed with its own field held as spaces, so this must follow every
        // other header write.
        header.replace(148, 8, QByteArray(8, ' '));
        int sum = 0;
        for (const char c : header)
            sum += static_cast<unsigned char>(c);
        header.replace(148, 7, QByteArray::number(sum, 8).rightJustified(6, '0') + '\0');
        tar += header;
        tar += entry.data;
        // Pads data to a 512-byte block: 700 bytes get 324 more, while the outer modulo gives 0
        // for empty or exact multiples.
        tar += QByteArray((512 - entry.data.size() % 512) % 512, '\0');
    }
    // Two zero blocks mark the end of a tar.
    tar += QByteArray(1024, '\0');
    QProcess gzip;
    gzip.start("/usr/bin/gzip", {"-c", "-n"});
    gzip.write(tar);
    gzip.closeWriteChannel();
    EXPECT_TRUE(gzip.waitForFinished(30000));
    return gzip.readAllStandardOutput();
}

QByteArray ArchiveFixture::withClaimedSizes(QByteArray zip, quint32 size) {
    // Overwrites four bytes, lowest first, at a fixed distance from each signature found; the
    // uncompressed size sits at 22 in local headers and 24 in central ones.
    const auto patch = [&](const QByteArray& signature, qsizetype sizeOffset) {
        for (qsizetype at = zip.indexOf(signature); at >= 0;
             at = zip.indexOf(signature, at + signature.size())) {
            for (int i = 0; i < 4; ++i)
                zip[at + sizeOffset + i] = char((size >> (8 * i)) & 0xff);
        }
    };
    patch(QByteArray("PK\x03\x04", 4), 22);
    patch(QByteArray("PK\x01\x02", 4), 24);
    return zip;
}

void ArchiveFixture::writeHole(const QString& path, qint64 bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(bytes));
}

QString ArchiveFixture::sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

qv::VersionInfo ArchiveFixture::publish(const QString& name, const QByteArray& bytes,
                                        const QString& version) {
    service().publishObject(("downloads/" + name).toStdString(), bytes.toStdString());
    qv::VersionInfo offer;
    offer.version = version;
    offer.downloadUrl =
        QString::fromStdString(service().objectURL(("downloads/" + name).toStdString()));
    offer.sha256 = sha256(bytes);
    return offer;
}

} // namespace qvtest
