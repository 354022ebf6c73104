#include "platform/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

QString privateFolder() {
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (base.isEmpty() || !QDir(base).exists())
        base = QDir::tempPath();
    const QByteArray homeHash =
        QCryptographicHash::hash(QDir::homePath().toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(12);
    const QString folder = QStringLiteral("%1/quorvane-%2-%3")
                               .arg(base)
                               .arg(::getuid())
                               .arg(QString::fromLatin1(homeHash));
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    return folder;
}

bool ownedPrivateFolder(const QString& folder) {
    struct stat st {};
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

} // namespace

SingleInstance::SingleInstance(QObject* parent)
    : QObject(parent), folder_(privateFolder()), socketPath_(folder_ + "/instance.sock") {}

SingleInstance::~SingleInstance() {
    if (server_)
        server_->close();
}

bool SingleInstance::tryBecomePrimary() {
    // A folder someone else owns or can read could carry a planted socket.
    if (!ownedPrivateFolder(folder_))
        return false;
    lock_ = std::make_unique<QLockFile>(folder_ + "/instance.lock");
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(100)) {
        lock_.reset();
        return false;
    }
    QLocalServer::removeServer(socketPath_);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath_)) {
        server_.reset();
        return true; // still the only instance; later launches just cannot hand over
    }
    connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::handleConnection);
    return true;
}

void SingleInstance::handleConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        QPointer<QLocalSocket> guard(socket);
        connect(socket, &QLocalSocket::readyRead, this,
                [socket, buffer] { buffer->append(socket->readAll()); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            socket->deleteLater();
            QStringList urls;
            bool reopen = false;
            for (const QByteArray& line : buffer->split('\n')) {
                if (line == "reopen")
                    reopen = true;
                else if (line.startsWith("open "))
                    urls << QString::fromUtf8(line.mid(5));
            }
            if (!urls.isEmpty())
                emit urlsReceived(urls);
            if (reopen)
                emit reopenRequested();
        });
    }
}

bool SingleInstance::sendToPrimary(const QStringList& urls) const {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(2000))
        return false;
    QByteArray message;
    if (urls.isEmpty()) {
        message = "reopen\n";
    } else {
        for (const QString& url : urls) {
            QString clean = url;
            clean.remove('\n').remove('\r');
            message += "open " + clean.toUtf8() + "\n";
        }
    }
    socket.write(message);
    socket.flush();
    if (!socket.waitForBytesWritten(2000) && socket.bytesToWrite() > 0)
        return false;
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(2000);
    return true;
}

} // namespace qv
