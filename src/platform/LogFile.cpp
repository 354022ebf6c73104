/*
 * Appends lines to a private file of limited size. append() opens the file at first use, moves it
 * aside when the next line would not fit, then writes; open() goes from the folder's descriptor to
 * the file's and checks both. Once an open fails, unusable_ makes later calls return false at
 * once.
 */
#include "platform/LogFile.h"

#include "platform/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

// An existing folder or file is used only when it is ours and not a link; its mode is
// tightened through the open descriptor, never through a path that could be swapped.
bool ownedWithMode(int fd, mode_t type, mode_t mode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != type || st.st_uid != ::geteuid())
        return false;
    return (st.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0;
}

// Must not use logLine(): that calls append() with the log's mutex held, and a second lock from
// here would deadlock.
void sayOnce(const QString& text) {
    // Standard output only: this is the log file's own trouble.
    const QByteArray line = ("[Log] " + escapeControlCharacters(text) + "\n").toUtf8();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
}

} // namespace

LogFile::LogFile(QString path, qint64 maxBytes) : path_(std::move(path)), maxBytes_(maxBytes) {}

LogFile::~LogFile() {
    close();
}

QString LogFile::defaultPath() {
    QString stateHome = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative path is ignored like an empty one, or the log's place would depend on the working
    // folder.
    if (stateHome.isEmpty() || !QDir::isAbsolutePath(stateHome))
        stateHome = QDir::homePath() + "/.local/state";
    return stateHome + "/Quorvane/quorvane.log";
}

bool LogFile::open() {
    const QFileInfo info(path_);
    const QString folder = info.absolutePath();
    const QByteArray folderName = QFile::encodeName(folder);
    // Makes only the parents; the last folder is left to mkdir, so that it has mode 0700 from the
    // start.
    QDir().mkpath(QFileInfo(folder).absolutePath());
    if (::mkdir(folderName.constData(), 0700) != 0 && errno != EEXIST) {
        sayOnce("cannot create " + folder);
        return false;
    }
    folderFd_ = ::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd_ < 0 || !ownedWithMode(folderFd_, S_IFDIR, 0700)) {
        sayOnce("not writing a log file: " + folder + " is not a private folder of this user");
        return false;
    }
    const QByteArray name = QFile::encodeName(info.fileName());
    // Opened relative to the checked folder's descriptor, so swapping the folder's path meanwhile
    // changes nothing.
    fd_ = ::openat(folderFd_, name.constData(),
                   O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0 || !ownedWithMode(fd_, S_IFREG, 0600)) {
        sayOnce("not writing a log file: cannot open " + path_ + " as a private file");
        return false;
    }
    struct stat st {};
    // Starts from what earlier runs wrote, so the limit holds across restarts.
    size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
    return true;
}

void LogFile::close() {
    if (fd_ >= 0)
        ::close(fd_);
    if (folderFd_ >= 0)
        ::close(folderFd_);
    fd_ = folderFd_ = -1;
}

bool LogFile::append(const QByteArray& line) {
    if (unusable_)
        return false;
    if (fd_ < 0 && !open()) {
        // open() may have failed with the folder's descriptor already open.
        close();
        unusable_ = true;
        return false;
    }
    // With a limit of 100, a size of 90 and a line of 20, the file is moved first. An empty file
    // is not, so a line longer than the limit is still written.
    if (size_ > 0 && size_ + line.size() > maxBytes_) {
        const QByteArray name = QFile::encodeName(QFileInfo(path_).fileName());
        ::renameat(folderFd_, name.constData(), folderFd_, (name + ".1").constData());
        close();
        if (!open()) {
            close();
            unusable_ = true;
            return false;
        }
    }
    const char* p = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        // write() may take only part of the line; the loop goes on from there.
        const ssize_t n = ::write(fd_, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
        size_ += n;
    }
    return true;
}

} // namespace qv
