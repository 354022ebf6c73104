#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QStringList>
#include <memory>

namespace qv {

// One running application per user (and home folder). The first instance holds a lock and
// listens on a private local socket; a later launch hands its URLs, or a reopen, to it.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the primary instance and now listens.
    bool tryBecomePrimary();
    // Hands the URLs (none: a reopen) to the primary; true when it took them.
    bool sendToPrimary(const QStringList& urls) const;

    QString socketPath() const { return socketPath_; }

signals:
    void urlsReceived(const QStringList& urls);
    void reopenRequested();

private:
    void handleConnection();

    QString folder_;
    QString socketPath_;
    std::unique_ptr<QLockFile> lock_;
    std::unique_ptr<QLocalServer> server_;
};

} // namespace qv
