/*
 * Tests the short-lived local HTML pages that send a browser on to a web address, checking their
 * mode, place, contents and removal on the real file system. A page object owns its file, which
 * goes when the object does, while openThroughPrivatePage leaves the file in place until a timer
 * or the application's quit removes it. The folder depends on XDG_RUNTIME_DIR, and making a page
 * also sweeps old ones out of it. Each test therefore builds its TempHome before it asks for the
 * folder or makes a page.
 */
#include "platform/Clock.h"
#include "platform/PrivatePage.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

namespace {

// Reads a link itself rather than its target, and masks off the file type so the result compares
// directly with 0600. A missing path leaves the struct zeroed and gives 0.
mode_t modeOf(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

// The ampersand is decoded last: decoded earlier, it could form a new entity with the letters
// after it, which a later step would then decode a second time.
QString htmlUnescaped(QString text) {
    return text.replace("&#39;", "'")
        .replace("&quot;", "\"")
        .replace("&lt;", "<")
        .replace("&gt;", ">")
        .replace("&amp;", "&");
}

// Decodes escapes of a backslash, an x and two hex digits, so \x26 gives an ampersand. The index
// moves on by 3 and the loop adds the fourth character. An escape cut off at the end of the text
// is copied as it stands.
QString scriptUnescaped(const QString& text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += QChar(text.mid(i + 2, 2).toUShort(nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

TEST(PrivatePage, OwnerOnlyPageThatRedirectsToTheTarget) {
    qvtest::TempHome home;
    const QString folder = home.path() + "/run/quorvane-pages";
    ASSERT_EQ(qv::PrivatePage::folder(), folder);
    for (const QByteArray& target :
         {QByteArray("http://web.test/plan.html?apiKey=sk-a%2Bb%26c%3Dd"),
          QByteArray("https://web.test/p?k=a'b%22c%3Cd%3E&x=%3C/script%3E"),
          QByteArray("http://127.0.0.1:9/login.html?callback=http://"
                     "127.0.0.1:8790/auth/callback%3Fstate%3Dabc")}) {
        SCOPED_TRACE(target.toStdString());
        const QUrl url = QUrl::fromEncoded(target);
        auto page = qv::PrivatePage::create(url);
        ASSERT_NE(page, nullptr);
        const QString path = page->path();
        EXPECT_EQ(QFileInfo(path).absolutePath(), folder);
        EXPECT_EQ(page->fileURL(), QUrl::fromLocalFile(path));
        EXPECT_EQ(modeOf(path), 0600u);
        EXPECT_EQ(modeOf(folder), 0700u);

        // Each way the page sends the browser on names the target exactly: nothing in the
        // address ends the attribute or the script early.
        const QString html = QString::fromUtf8(qvtest::readFile(path));
        const QString address = QString::fromLatin1(url.toEncoded());
        // Captures end at the first raw double quote, and the script's also refuses a raw <, so a
        // character left unescaped either shortens the capture or stops the match.
        const auto refresh = QRegularExpression("content=\"0; url=([^\"]*)\"").match(html);
        const auto link = QRegularExpression("href=\"([^\"]*)\"").match(html);
        const auto script = QRegularExpression("location.replace\\(\"([^\"<]*)\"\\)").match(html);
        ASSERT_TRUE(refresh.hasMatch() && link.hasMatch() && script.hasMatch()) << html;
        EXPECT_EQ(htmlUnescaped(refresh.captured(1)), address);
        EXPECT_EQ(htmlUnescaped(link.captured(1)), address);
        EXPECT_EQ(scriptUnescaped(script.captured(1)), address);

        // Destroying the object removes the file, so the path was copied out beforehand.
        page.reset();
        EXPECT_FALSE(QFile::exists(path));
    }
    // Only web addresses: a page must not run or show anything of its own.
    for (const char* target : {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,x", ""})
        EXPECT_EQ(qv::PrivatePage::create(QUrl(target)), nullptr) << target;
}

TEST(PrivatePage, FolderIsUnderTheUsersOwnRuntimeFolderElseUnderTheHome) {
    qvtest::TempHome home; // puts the runtime folder back afterwards
    const QString fallback = home.path() + "/.cache/quorvane-pages";
    const QString open = home.file("open");
    QDir().mkpath(open);
    ::chmod(QFile::encodeName(open).constData(), 0777);
    // The link leads to the same folder that the first case accepts, so only its being a link can
    // cause the fallback.
    const QString link = home.file("link");
    QFile::link(home.path() + "/run", link);
    // A runtime of nullopt unsets the variable, while an empty string leaves it set to nothing.
    struct Case {
        const char* name;
        std::optional<QString> runtime;
        QString folder;
    };
    const Case cases[] = {
        {"own runtime folder", home.path() + "/run", home.path() + "/run/quorvane-pages"},
        {"unset", std::nullopt, fallback},
        {"empty", QString(), fallback},
        {"missing", home.file("missing"), fallback},
        {"open to others", open, fallback},
        {"a link", link, fallback},
    };
    // The variable changes within one process, so folder() has to answer afresh for each case
    // instead of keeping its first result.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.runtime)
            qputenv("XDG_RUNTIME_DIR", c.runtime->toUtf8());
        else
            qunsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(qv::PrivatePage::folder(), c.folder);
        const auto page = qv::PrivatePage::create(QUrl("http://web.test/"));
        ASSERT_NE(page, nullptr);
        EXPECT_TRUE(page->path().startsWith(c.folder + "/"));
    }

    // A link planted where the folder goes is refused, not followed.
    qputenv("XDG_RUNTIME_DIR", (home.path() + "/run").toUtf8());
    // Mode 0700 makes the target as private as a real page folder, which leaves the link as the
    // only ground for refusal.
    const QString elsewhere = home.file("elsewhere");
    QDir().mkpath(elsewhere);
    ::chmod(QFile::encodeName(elsewhere).constData(), 0700);
    // The first case created a real folder here, and QFile::link does not replace an existing
    // name.
    QDir(home.path() + "/run/quorvane-pages").removeRecursively();
    QFile::link(elsewhere, home.path() + "/run/quorvane-pages");
    EXPECT_EQ(qv::PrivatePage::create(QUrl("http://web.test/")), nullptr);
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
}

TEST(PrivatePage, OpenedPageGoesAfterItsLifetimeAtQuitAndWhenLeftBehind) {
    qvtest::TempHome home;
    const QUrl target("http://web.test/plan.html?apiKey=sk-1");
    QList<QUrl> opened;
    const auto record = [&](const QUrl& url) { opened << url; };

    qv::Clock::shared().setScale(0.001); // ten minutes become 600 ms
    ASSERT_TRUE(qv::openThroughPrivatePage(target, record));
    // Back to normal before the second page opens, so that page's ten minutes cannot run out
    // during the test.
    qv::Clock::shared().setScale(1);
    ASSERT_EQ(opened.size(), 1);
    const QString timed = opened[0].toLocalFile();
    EXPECT_TRUE(QFile::exists(timed));
    EXPECT_TRUE(qvtest::waitUntil([&] { return !QFile::exists(timed); }, 5000));

    ASSERT_TRUE(qv::openThroughPrivatePage(target, record));
    const QString untilQuit = opened[1].toLocalFile();
    QCoreApplication::processEvents();
    EXPECT_TRUE(QFile::exists(untilQuit));
    // Raises the signal by name, so the clean-up at quit runs while the test application itself
    // carries on.
    QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit");
    EXPECT_FALSE(QFile::exists(untilQuit));

    // A page an ended process left behind is swept once it is older than the lifetime.
    const QString folder = qv::PrivatePage::folder();
    const QString stale = folder + "/page-0123.html";
    const QString fresh = folder + "/page-4567.html";
    const QString other = folder + "/notes.txt";
    for (const QString& path : {stale, fresh, other})
        qvtest::writeFile(path, "x");
    // An hour is well past the ten-minute lifetime. The notes are as old as the stale page, so
    // only their name can save them; the fresh page has a matching name, so only its age can.
    const utimbuf hourAgo{time(nullptr) - 3600, time(nullptr) - 3600};
    ::utime(QFile::encodeName(stale).constData(), &hourAgo);
    ::utime(QFile::encodeName(other).constData(), &hourAgo);
    // Making a page is what triggers the sweep.
    ASSERT_NE(qv::PrivatePage::create(target), nullptr);
    EXPECT_FALSE(QFile::exists(stale));
    EXPECT_TRUE(QFile::exists(fresh));
    EXPECT_TRUE(QFile::exists(other));

    // Nothing written, nothing opened.
    EXPECT_FALSE(qv::openThroughPrivatePage(QUrl("javascript:alert(1)"), record));
    EXPECT_EQ(opened.size(), 2);
}
