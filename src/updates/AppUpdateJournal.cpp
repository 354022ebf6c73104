/*
 * Records a bundle swap as key=value lines in the staging folder. write() puts the whole record
 * down at once and appendStep() adds step lines at its end. read() takes the lines in order, a
 * later one replacing an earlier one of the same key, so the newest step wins. The two bundles are
 * told apart by device and inode, which a rename within one file system leaves alone.
 */
#include "updates/AppUpdateJournal.h"

#include "platform/AtomicFile.h"

#include <QFile>
#include <QStringList>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

constexpr qint64 kMaxJournalBytes = 64 * 1024;

// A line end inside a value would start a line of its own: the version "2.0\napp=Other.app" would
// read back as another bundle name, since the later app line wins.
bool fitsOnALine(const QString& value) {
    return !value.contains('\n') && !value.contains('\r');
}

// A slash or ".." could point outside the folder the bundle stands in, so write() and read() both
// refuse such a name.
bool isPlainName(const QString& name) {
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') &&
           fitsOnALine(name);
}

} // namespace

std::optional<FileIdentity> FileIdentity::ofFolder(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

QString FileIdentity::toText() const {
    return QString::number(quint64(device)) + ":" + QString::number(quint64(inode));
}

std::optional<FileIdentity> FileIdentity::fromText(const QString& text) {
    const QStringList parts = text.split(':');
    if (parts.size() != 2)
        return std::nullopt;
    bool deviceOk = false;
    bool inodeOk = false;
    const quint64 device = parts[0].toULongLong(&deviceOk);
    const quint64 inode = parts[1].toULongLong(&inodeOk);
    // Inode 0 is what a FileIdentity holds before it is filled in, so "0:0" gives none while
    // "2049:77" is taken.
    if (!deviceOk || !inodeOk || inode == 0)
        return std::nullopt;
    return FileIdentity{dev_t(device), ino_t(inode)};
}

bool AppUpdateJournal::write(const QString& workDir) const {
    if (!isPlainName(appName) || !fitsOnALine(version))
        return false;
    const QString text = "app=" + appName + "\nversion=" + version + "\nold=" + oldBundle.toText() +
                         "\nnew=" + newBundle.toText() + "\nstep=" + staged + "\n";
    return writeFileAtomically(workDir + "/" + fileName, text.toUtf8(), mode_t(0600));
}

std::optional<AppUpdateJournal> AppUpdateJournal::read(const QString& workDir) {
    const std::optional<QByteArray> read =
        readRegularFile(workDir + "/" + fileName, kMaxJournalBytes, false);
    if (!read)
        return std::nullopt;
    const QByteArray& bytes = *read;

    AppUpdateJournal journal;
    std::optional<FileIdentity> oldBundle;
    std::optional<FileIdentity> newBundle;
    bool hasApp = false;
    // A last line without its line end was cut short while being appended: not believed.
    const qsizetype end = bytes.lastIndexOf('\n');
    // With "step=swapped" whole and "step=comp" cut off, only the first is parsed; without a
    // single line end nothing is, and the result is none.
    for (const QByteArray& line : bytes.left(end + 1).split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        const QByteArray key = line.left(equals);
        const QString value = QString::fromUtf8(line.mid(equals + 1));
        if (key == "app") {
            journal.appName = value;
            hasApp = true;
        } else if (key == "version") {
            journal.version = value;
        } else if (key == "old") {
            oldBundle = FileIdentity::fromText(value);
        } else if (key == "new") {
            newBundle = FileIdentity::fromText(value);
        } else if (key == "step") {
            journal.step = value;
        }
    }
    // Equal identities could not tell which bundle stands where. A missing version or step is let
    // through as an empty string.
    if (!hasApp || !isPlainName(journal.appName) || !oldBundle || !newBundle ||
        *oldBundle == *newBundle)
        return std::nullopt;
    journal.oldBundle = *oldBundle;
    journal.newBundle = *newBundle;
    return journal;
}

bool AppUpdateJournal::appendStep(const QString& workDir, const QString& step) {
    // Without O_CREAT a missing journal is an error, not a new file with a step and no identities.
    const int fd = ::open(QFile::encodeName(workDir + "/" + fileName).constData(),
                          O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const QByteArray line = ("step=" + step + "\n").toUtf8();
    const bool ok =
        ::write(fd, line.constData(), size_t(line.size())) == line.size() && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace qv
