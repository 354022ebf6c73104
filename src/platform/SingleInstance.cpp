#include "platform/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

// $XDG_RUNTIME_DIR when it is a folder of this user's that no one else may enter, as a login
// session makes it; empty otherwise.
QString privateRuntimeFolder() {
    const QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!QDir::isAbsolutePath(folder))
        return {};
    struct stat st {};
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return {};
    return QDir::cleanPath(folder);
}

QString folderPath() {
    const QString runtime = privateRuntimeFolder();
    // Else under the home: a fixed name in a shared folder such as /tmp can be taken by
    // another user first, and this user could then never start.
    if (runtime.isEmpty())
        return QDir::homePath() + "/.local/state/quorvane-instance";
    const QByteArray homeHash =
        QCryptographicHash::hash(QDir::homePath().toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(12);
    return QStringLiteral("%1/quorvane-%2-%3")
        .arg(runtime)
        .arg(::getuid())
        .arg(QString::fromLatin1(homeHash));
}

// Why `folder` cannot hold the instance's lock and socket, or "" when it is a folder of this
// user that only this user can enter. lstat: a link is refused, not followed.
QString folderProblem(const QString& folder, uid_t owner) {
    struct stat st {};
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0)
        return folder + " cannot be examined: " + QString::fromLocal8Bit(std::strerror(errno));
    if (S_ISLNK(st.st_mode))
        return folder + " is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return folder + " is not a folder";
    if (st.st_uid != owner)
        return folder + " belongs to user " + QString::number(st.st_uid) + ", not to user " +
               QString::number(owner);
    if ((st.st_mode & 077) != 0)
        return folder + " is open to other users (mode " + QString::number(st.st_mode & 07777, 8) +
               ")";
    return {};
}

// Creates the folder 0700, or tightens a folder of ours through a descriptor opened without
// following links, then checks the result by its path.
QString makePrivateFolder(const QString& folder, uid_t owner) {
    const QByteArray name = QFile::encodeName(folder);
    QDir().mkpath(QFileInfo(folder).absolutePath());
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        return folder + " cannot be created: " + QString::fromLocal8Bit(std::strerror(errno));
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_uid == owner && (st.st_mode & 077) != 0)
            ::fchmod(fd, 0700);
        ::close(fd);
    }
    return folderProblem(folder, owner);
}

} // namespace

SingleInstance::SingleInstance(QObject* parent)
    : QObject(parent), folder_(folderPath()), socketPath_(folder_ + "/instance.sock") {}

SingleInstance::~SingleInstance() {
    if (server_)
        server_->close();
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

SingleInstance::Role SingleInstance::tryBecomePrimary() {
    // A folder someone else owns or can enter could carry a planted lock or socket, and
    // whoever listens there would receive our URLs.
    problem_ = makePrivateFolder(folder_, owner_);
    if (!problem_.isEmpty())
        return Role::unusable;
    // A lock the kernel holds for this process and lets go when it ends, however it ends.
    // Nothing is written to the file, so taking it costs no wait for the disk.
    const QByteArray lockPath = QFile::encodeName(folder_ + "/instance.lock");
    lockFd_ = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0)
        return Role::secondary;
    // An instance that is quitting lets go within moments.
    bool locked = false;
    for (int attempt = 0; attempt < 10 && !locked; ++attempt) {
        locked = ::flock(lockFd_, LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno != EWOULDBLOCK && errno != EINTR)
            break;
        if (!locked)
            ::usleep(10'000);
    }
    if (!locked) {
        ::close(lockFd_);
        lockFd_ = -1;
        return Role::secondary;
    }
    QLocalServer::removeServer(socketPath_);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath_)) {
        server_.reset();
        return Role::primary; // still the only instance; later launches just cannot hand over
    }
    connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::handleConnection);
    return Role::primary;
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
            Activation activation;
            for (const QByteArray& line : buffer->split('\n')) {
                if (line == "reopen")
                    reopen = true;
                else if (line.startsWith("open "))
                    urls << QString::fromUtf8(line.mid(5));
                else if (line.startsWith("user-time "))
                    activation.userTime = line.mid(10).toUInt();
                else if (line.startsWith("startup-id "))
                    activation.startupId = QString::fromUtf8(line.mid(11));
                else if (line.startsWith("activation-token "))
                    activation.token = QString::fromUtf8(line.mid(17));
            }
            if (!urls.isEmpty())
                emit urlsReceived(urls, activation);
            if (reopen)
                emit reopenRequested(activation);
        });
    }
}

bool SingleInstance::sendToPrimary(const QStringList& urls, const Activation& activation) {
    problem_ = folderProblem(folder_, owner_);
    if (!problem_.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(2000))
        return false;
    const auto line = [](const QString& text) {
        QString clean = text;
        return clean.remove('\n').remove('\r').toUtf8();
    };
    // The activation comes first: a primary of an older build skips lines it does not know.
    QByteArray message;
    if (activation.userTime != 0)
        message += "user-time " + QByteArray::number(activation.userTime) + "\n";
    if (!activation.startupId.isEmpty())
        message += "startup-id " + line(activation.startupId) + "\n";
    if (!activation.token.isEmpty())
        message += "activation-token " + line(activation.token) + "\n";
    if (urls.isEmpty()) {
        message += "reopen\n";
    } else {
        for (const QString& url : urls)
            message += "open " + line(url) + "\n";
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
