#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

namespace qv {

// A web page whose address carries a secret (a login's one-time state, the account's key)
// is never handed to another process by that address: every local user can read the
// command lines in /proc. Instead a small page that redirects to it is written where only
// this user can read it, and the page's file address is what the browser receives. The
// file is removed when the object goes.
class PrivatePage {
public:
    // How long a page opened with openThroughPrivatePage stays, and the age at which a page
    // left behind by an ended process is swept away.
    static constexpr double kLifetimeSeconds = 600;

    // Under $XDG_RUNTIME_DIR when that is a folder of this user's own, else under the home.
    static QString folder();

    // Writes a page redirecting to `target` (http or https only) into a fresh 0600 file in
    // the 0700 folder; nullptr when the folder or the file cannot be made.
    static std::unique_ptr<PrivatePage> create(const QUrl& target);

    ~PrivatePage();
    PrivatePage(const PrivatePage&) = delete;
    PrivatePage& operator=(const PrivatePage&) = delete;

    QString path() const { return path_; }
    QUrl fileURL() const { return QUrl::fromLocalFile(path_); }
    // Removes the file now; the destructor then has nothing left to do.
    void remove();

    // The document: a refresh and a script sending the browser on, and a link for a browser
    // that does neither.
    static QByteArray redirectDocument(const QUrl& target);

private:
    explicit PrivatePage(QString path) : path_(std::move(path)) {}
    QString path_;
};

// Main thread. Hands the file address of a private page for `target` to `open`; the page is
// removed after kLifetimeSeconds (through the clock seam) or when the application quits.
// False, and nothing opened, when no page could be written.
bool openThroughPrivatePage(const QUrl& target, const std::function<void(const QUrl&)>& open);

} // namespace qv
