/*
 * Opens a web address by way of a short-lived local HTML page that redirects to it, so the opener
 * is handed a file URL and not the address. create() checks the target, prepares the folder,
 * sweeps old pages and writes a new one under a random name. The object it returns owns the file
 * and unlinks it on remove() or destruction. openThroughPrivatePage() then leaves the page to a
 * timer, which gives the browser time to read it.
 */
#include "platform/PrivatePage.h"

#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/HtmlText.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTimer>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

constexpr const char* kTag = "PrivatePage";

// A base for our folder must be this user's and closed to others' writes, or someone else
// could swap the folder we make in it.
bool isOwnClosedFolder(const QString& path) {
    // lstat() does not follow a symbolic link, so a link in place of the folder is refused. The
    // mask 022 covers the write bits of group and others: mode 0700 or 0755 passes, 0775 does not.
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

QString randomName() {
    // Four 32-bit words make 128 random bits, or 32 hex digits. The name around them must keep
    // matching the pattern in sweepStale().
    std::array<quint32, 4> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    const QByteArray bytes(reinterpret_cast<const char*>(words.data()), sizeof(words));
    return "page-" + QString::fromLatin1(bytes.toHex()) + ".html";
}

// Pages of a process that ended before it could remove them.
void sweepStale(const QString& folder) {
    const qint64 lifetimeMs = Clock::shared().timerMilliseconds(PrivatePage::kLifetimeSeconds);
    const QDateTime oldest = QDateTime::currentDateTimeUtc().addMSecs(-lifetimeMs);
    const QFileInfoList entries =
        QDir(folder).entryInfoList({"page-*.html"}, QDir::Files | QDir::System | QDir::Hidden);
    for (const QFileInfo& entry : entries) {
        // Only pages past their lifetime go, so one that another running instance has just written
        // stays.
        if (entry.lastModified().toUTC() < oldest)
            ::unlink(QFile::encodeName(entry.filePath()).constData());
    }
}

bool writeNewFile(const QString& path, const QByteArray& data) {
    const QByteArray name = QFile::encodeName(path);
    // With O_EXCL the open fails when the name is taken, even by a symbolic link, so the page is
    // not written into a file that was already there.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kOwnerOnlyFileMode);
    if (fd < 0)
        return false;
    // The umask may have cut the mode given to open(); this sets it exactly, before any content is
    // written.
    bool ok = ::fchmod(fd, kOwnerOnlyFileMode) == 0;
    const char* p = data.constData();
    qsizetype left = data.size();
    // write() may take only part of the data, so the loop moves on by what was taken. An
    // interrupted call is repeated.
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= n;
    }
    // close() stands first so that it runs even after a failed write, and its own failure counts
    // too.
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        ::unlink(name.constData());
    return ok;
}

// Every character but letters and digits as an escape, so nothing in the address can end
// the string or the script.
QByteArray scriptString(const QByteArray& text) {
    // For example, a/b becomes "a\x2fb". The padding keeps two digits for small values, such as
    // \x0a for a line feed.
    QByteArray out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'))
            out += c;
        else
            out += "\\x" + QByteArray::number(u, 16).rightJustified(2, '0');
    }
    return out + "\"";
}

} // namespace

QString PrivatePage::folder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // A runtime folder that is unset or fails the check is passed over for the cache folder in the
    // user's home.
    if (!runtime.isEmpty() && isOwnClosedFolder(runtime))
        return runtime + "/quorvane-pages";
    return QDir::homePath() + "/.cache/quorvane-pages";
}

std::unique_ptr<PrivatePage> PrivatePage::create(const QUrl& target) {
    // Other schemes, such as file or javascript, must not get into the page's link and script.
    if (!target.isValid() || (target.scheme() != "http" && target.scheme() != "https")) {
        logLine(kTag, "不是网页地址，不写入");
        return nullptr;
    }
    const QString dir = folder();
    if (!makePrivateFolder(dir)) {
        logLine(kTag, "无法创建私有目录 " + dir);
        return nullptr;
    }
    sweepStale(dir);
    const QString path = dir + "/" + randomName();
    if (!writeNewFile(path, redirectDocument(target))) {
        logLine(kTag, "无法写入 " + path);
        return nullptr;
    }
    return std::unique_ptr<PrivatePage>(new PrivatePage(path));
}

PrivatePage::~PrivatePage() {
    remove();
}

void PrivatePage::remove() {
    // The emptied path marks the file as gone, so the timer, the quit signal and the destructor
    // may all call this and only the first unlinks.
    if (path_.isEmpty())
        return;
    ::unlink(QFile::encodeName(path_).constData());
    path_.clear();
}

QByteArray PrivatePage::redirectDocument(const QUrl& target) {
    // The encoded address is plain ASCII, so the Latin-1 conversions lose nothing. It needs two
    // escapings: HTML for the refresh tag and the link, script for location.replace().
    const QByteArray address = target.toEncoded(QUrl::FullyEncoded);
    const QByteArray attribute = htmlEscaped(QString::fromLatin1(address)).toLatin1();
    return "<!DOCTYPE html>\n"
           "<html><head><meta charset=\"utf-8\">\n"
           "<meta name=\"referrer\" content=\"no-referrer\">\n"
           "<meta http-equiv=\"refresh\" content=\"0; url=" +
           attribute +
           "\">\n"
           "<title>Quorvane</title>\n"
           "<script>location.replace(" +
           scriptString(address) +
           ");</script>\n"
           "</head><body><p><a href=\"" +
           attribute + "\">Quorvane</a></p></body></html>\n";
}

bool openThroughPrivatePage(const QUrl& target, const std::function<void(const QUrl&)>& open) {
    QCoreApplication* const app = QCoreApplication::instance();
    // Shared because both connections below hold the page; the file must outlast this function.
    std::shared_ptr<PrivatePage> page = app ? PrivatePage::create(target) : nullptr;
    if (!page)
        return false;
    if (open)
        open(page->fileURL());
    // The application owns the keeper: the page goes at its time or with the application.
    auto* keeper = new QTimer(app);
    keeper->setSingleShot(true);
    QObject::connect(keeper, &QTimer::timeout, keeper, [keeper, page] {
        page->remove();
        // Deleting the keeper ends both connections, and with them the last references to the
        // page.
        keeper->deleteLater();
    });
    QObject::connect(app, &QCoreApplication::aboutToQuit, keeper, [page] { page->remove(); });
    keeper->start(Clock::shared().timerMilliseconds(PrivatePage::kLifetimeSeconds));
    return true;
}

} // namespace qv
