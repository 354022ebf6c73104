#include "platform/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qv {

namespace {

bool writeAll(int fd, const QByteArray& data) {
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

// The umask as /proc reports it: umask(2) can only read it by changing it, and for that
// moment every other thread would create files with the wrong mode.
mode_t currentUmask() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (!line.startsWith("Umask:"))
                continue;
            bool ok = false;
            const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
            if (ok)
                return static_cast<mode_t>(mask & 0777);
        }
    }
    return 022; // the usual default, should /proc be unavailable
}

} // namespace

bool writeFileAtomically(const QString& path, const QByteArray& data, std::optional<mode_t> mode) {
    const QFileInfo info(path);
    const QByteArray dir = QFile::encodeName(info.absolutePath());
    QByteArray tmpl = dir + "/." + QFile::encodeName(info.fileName()) + ".XXXXXX";
    // mkstemp creates the file 0600; a requested mode is applied before any byte is written.
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        return false;
    mode_t finalMode = 0;
    if (mode) {
        finalMode = *mode;
    } else {
        struct stat existing {};
        if (::stat(QFile::encodeName(path).constData(), &existing) == 0) {
            finalMode = existing.st_mode & 07777;
        } else {
            finalMode = 0666 & ~currentUmask();
        }
    }
    bool ok = ::fchmod(fd, finalMode) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(tmpl.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok) {
        ::unlink(tmpl.constData());
        return false;
    }
    // After the rename: the folder's entry is what makes the new file survive a power loss.
    return syncFolder(info.absolutePath());
}

bool syncFolder(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace qv

namespace qv {

bool makePrivateFolder(const QString& path) {
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QStringList parts = absolute.split('/', Qt::SkipEmptyParts);
    QString current;
    for (const QString& part : parts) {
        current += "/" + part;
        const QByteArray name = QFile::encodeName(current);
        if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    const QByteArray name = QFile::encodeName(absolute);
    struct stat info {};
    if (::lstat(name.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid())
        return false;
    if ((info.st_mode & 07777) == 0700)
        return true;
    // Opened without following a link, so the mode lands on the folder just checked.
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ok;
}

} // namespace qv

namespace qv {

namespace {

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now, for the callers that need the close's own result.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Why the folder open as `fd` may not hold a secret, or none.
std::optional<QString> foreignFolder(int fd, const QString& shown) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return shown + " cannot be examined: " + errorText(errno);
    if (info.st_uid != ::geteuid())
        return shown + " belongs to user " + QString::number(info.st_uid);
    return std::nullopt;
}

} // namespace

std::optional<QString> writePrivateFileBelow(const QString& root, const QString& relative,
                                             const QByteArray& data, mode_t mode) {
    const QStringList names = relative.split('/', Qt::SkipEmptyParts);
    if (names.isEmpty() || names.contains(".") || names.contains(".."))
        return relative + " is not a path below " + root;
    Descriptor folder(
        ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return root + " cannot be opened: " + errorText(errno);
    if (auto problem = foreignFolder(folder.get(), root))
        return problem;

    QString shown = root;
    for (qsizetype i = 0; i + 1 < names.size(); ++i) {
        shown += "/" + names[i];
        const QByteArray name = QFile::encodeName(names[i]);
        const bool created = ::mkdirat(folder.get(), name.constData(), 0700) == 0;
        if (!created && errno != EEXIST)
            return shown + " cannot be created: " + errorText(errno);
        Descriptor next(::openat(folder.get(), name.constData(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            const int error = errno;
            struct stat info {};
            if (::fstatat(folder.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode))
                return shown + " is a symbolic link";
            return shown + " cannot be opened: " + errorText(error);
        }
        if (auto problem = foreignFolder(next.get(), shown))
            return problem;
        // The umask may have taken bits from a new folder; the file's own folder is
        // tightened whatever it was.
        const bool last = i + 2 == names.size();
        if ((created || last) && ::fchmod(next.get(), 0700) != 0)
            return shown + " cannot be made private: " + errorText(errno);
        folder = std::move(next);
    }

    const QByteArray file = QFile::encodeName(names.last());
    QByteArray temporary;
    Descriptor out;
    for (int attempt = 0; attempt < 16 && !out; ++attempt) {
        temporary =
            "." + file + "." + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        // Created owner-only; the requested mode is set before any byte is written.
        out = Descriptor(::openat(folder.get(), temporary.constData(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out && errno != EEXIST)
            break;
    }
    const QString target = shown + "/" + names.last();
    if (!out)
        return target + " cannot be written: " + errorText(errno);
    bool ok =
        ::fchmod(out.get(), mode) == 0 && writeAll(out.get(), data) && ::fsync(out.get()) == 0;
    ok = out.close() == 0 && ok;
    // A link in the file's own place is replaced, never written through.
    if (ok)
        ok = ::renameat(folder.get(), temporary.constData(), folder.get(), file.constData()) == 0;
    if (!ok) {
        const int error = errno;
        ::unlinkat(folder.get(), temporary.constData(), 0);
        return target + " cannot be written: " + errorText(error);
    }
    ::fsync(folder.get());
    return std::nullopt;
}

std::optional<QByteArray> readRegularFile(const QString& path, qint64 maxBytes, bool ownerOnly) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<QByteArray> bytes;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= maxBytes &&
        (!ownerOnly || info.st_uid == ::geteuid())) {
        QFile file;
        if (file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
            bytes = file.read(maxBytes);
    }
    ::close(fd);
    return bytes;
}

} // namespace qv
