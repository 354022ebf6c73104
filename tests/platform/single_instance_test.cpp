/*
 * Tests how one launch becomes the primary instance and how a later one hands its URLs over
 * through a folder that must be private to the user. tryBecomePrimary checks the folder and
 * answers primary, secondary or unusable; sendToPrimary then passes URLs and activation on, and
 * the primary reports them as signals. Both sides live in one process here, so successful
 * hand-overs are sent from a second thread while the test thread runs the event loop. The fixture
 * gives each test its own home and temporary folder, so folders, links and modes can be changed
 * freely.
 */
#include "platform/SingleInstance.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Role = qv::SingleInstance::Role;

// Uses lstat so that a link would show its own mode and not its target's. The mask keeps the
// permission bits along with the sticky bit, and a missing path gives 0.
mode_t modeOf(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

// XDG_RUNTIME_DIR unset, so the folder goes under the home; a shared temporary folder of its
// own per test, which must stay unused.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedTmp_ = qgetenv("TMPDIR");
        qunsetenv("XDG_RUNTIME_DIR");
        // The mode is set in a separate step because the one mkpath gives depends on the process's
        // umask.
        QDir().mkpath(shared_);
        ::chmod(QFile::encodeName(shared_).constData(), 01777);
        qputenv("TMPDIR", shared_.toUtf8());
    }
    // Runs before the members are destroyed, so TMPDIR stops naming the test's folder while home_
    // still exists. An empty saved value counts as unset.
    void TearDown() override {
        if (savedTmp_.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", savedTmp_);
    }

    // Must stay ahead of shared_, whose initialiser calls home_.file(): members are built in the
    // order of their declaration.
    qvtest::TempHome home_;
    const QString shared_ = home_.file("tmp");
    QByteArray savedTmp_;
};

TEST_F(SingleInstanceTest, CreatesAPrivateFolderAndHandsOverURLs) {
    qv::SingleInstance primary;
    ASSERT_EQ(primary.tryBecomePrimary(), Role::primary) << primary.problem();
    EXPECT_EQ(modeOf(primary.folder()), 0700u);

    QStringList received;
    QObject::connect(&primary, &qv::SingleInstance::urlsReceived,
                     [&](const QStringList& urls) { received = urls; });
    // The primary has to stay alive here, since its hold on the folder is what makes this one
    // secondary.
    qv::SingleInstance second;
    ASSERT_EQ(second.tryBecomePrimary(), Role::secondary);
    // The primary answers from this thread's event loop: send from another one.
    bool sent = false;
    std::thread sender([&] { sent = second.sendToPrimary({"quorvane://a", "quorvane://b"}); });
    QElapsedTimer timer;
    timer.start();
    // Ends as soon as the URLs arrive, or after 5 s, so a lost message fails the test instead of
    // hanging it.
    while (received.isEmpty() && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The join comes before sent is read, because the other thread writes it without a lock.
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(received, (QStringList{"quorvane://a", "quorvane://b"}));
}

TEST_F(SingleInstanceTest, FolderIsInAPrivateRuntimeFolderElseUnderTheHome) {
    // Never a fixed name in the shared temporary folder: another user could make it first and
    // this user could never start again.
    const QString inHome = home_.file(".local/state/quorvane-instance");
    const auto folderAt = [&](const QString& name, mode_t mode) {
        const QString path = home_.file(name);
        QDir().mkpath(path);
        ::chmod(QFile::encodeName(path).constData(), mode);
        return path;
    };
    // Only the start of the folder's path is compared, so the rest of its name may vary.
    struct Case {
        const char* name;
        std::optional<QString> runtime;
        QString expectedPrefix;
    };
    std::vector<Case> cases = {
        {"private runtime folder", folderAt("run-ok", 0700), home_.file("run-ok/quorvane-")},
        {"unset", std::nullopt, inHome},
        {"missing", home_.file("run-missing"), inHome},
        {"relative", QStringLiteral("run-ok"), inHome},
        {"open to others", folderAt("run-open", 0777), inHome},
    };
    // Only root can give a folder away, so this case is added only when the tests run as root.
    if (::getuid() == 0) {
        const QString theirs = folderAt("run-theirs", 0700);
        ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 65534, 65534), 0);
        cases.push_back({"another user's", theirs, inHome});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.runtime)
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(*c.runtime));
        else
            qunsetenv("XDG_RUNTIME_DIR");
        // Built after the variable is set and destroyed at the end of the pass. Several cases
        // share the folder under the home, so an instance left alive would make the next one
        // secondary.
        qv::SingleInstance instance;
        EXPECT_TRUE(instance.folder().startsWith(c.expectedPrefix)) << instance.folder();
        EXPECT_EQ(instance.tryBecomePrimary(), Role::primary) << instance.problem();
        EXPECT_EQ(modeOf(instance.folder()), 0700u);
    }
    EXPECT_TRUE(QDir(shared_).isEmpty());
}

// The later launch's activation goes along with its URLs and with a reopen; a line break in
// a value cannot make a line of its own.
TEST_F(SingleInstanceTest, HandsOverTheActivationOfTheLaterLaunch) {
    qv::SingleInstance primary;
    ASSERT_EQ(primary.tryBecomePrimary(), Role::primary) << primary.problem();
    // Both signals feed one list; a reopen is stored with no URLs, which tells it apart from a
    // hand-over.
    std::vector<std::pair<QStringList, qv::Activation>> received;
    QObject::connect(&primary, &qv::SingleInstance::urlsReceived,
                     [&](const QStringList& urls, const qv::Activation& activation) {
                         received.emplace_back(urls, activation);
                     });
    QObject::connect(&primary, &qv::SingleInstance::reopenRequested,
                     [&](const qv::Activation& activation) {
                         received.emplace_back(QStringList(), activation);
                     });
    qv::Activation launch;
    // Larger than 2147483647, so a value squeezed through a signed 32-bit number on the way would
    // not come back equal.
    launch.userTime = 4000000123u;
    launch.startupId = "launcher-1-host-quorvane-0_TIME77";
    launch.token = "token\nopen quorvane://planted";
    qv::SingleInstance second;
    ASSERT_EQ(second.tryBecomePrimary(), Role::secondary);
    std::thread sender([&] {
        // The call with URLs leads to urlsReceived, and the one with an empty list to
        // reopenRequested.
        second.sendToPrimary({"quorvane://dashboard"}, launch);
        second.sendToPrimary({}, launch);
    });
    QElapsedTimer timer;
    timer.start();
    while (received.size() < 2 && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    sender.join();
    ASSERT_EQ(received.size(), 2u);
    // Joining the two lists makes the check independent of arrival order, and also shows that the
    // address planted in the token was not taken as a URL.
    EXPECT_EQ(received[0].first + received[1].first, QStringList{"quorvane://dashboard"});
    for (const auto& [urls, activation] : received) {
        EXPECT_EQ(activation.userTime, 4000000123u);
        EXPECT_EQ(activation.startupId, launch.startupId);
        // The line break is dropped and the text on both sides of it is kept, joined together.
        EXPECT_EQ(activation.token, "tokenopen quorvane://planted");
    }
}

TEST_F(SingleInstanceTest, OwnFolderWithAWrongModeIsMadePrivate) {
    // A temporary instance is enough to learn the path; it is gone before the folder is given its
    // wrong mode.
    const QString folder = qv::SingleInstance().folder();
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0777);
    qv::SingleInstance instance;
    EXPECT_EQ(instance.tryBecomePrimary(), Role::primary) << instance.problem();
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(SingleInstanceTest, LinkInPlaceOfTheFolderIsRefusedAndNotFollowed) {
    // A private folder of the user's own passes every other check, so only the link itself
    // can be the reason for refusing it; an open one must not be tightened through the link.
    for (const mode_t targetMode : {mode_t(0700), mode_t(0777)}) {
        SCOPED_TRACE(targetMode);
        const QString folder = qv::SingleInstance().folder();
        const QString planted = home_.file("planted");
        QDir().mkpath(planted);
        ::chmod(QFile::encodeName(planted).constData(), targetMode);
        ASSERT_EQ(::symlink(QFile::encodeName(planted).constData(),
                            QFile::encodeName(folder).constData()),
                  0);
        // A listener waiting there for our URLs.
        QLocalServer listener;
        // It uses the socket name inside the link's target, so an instance that followed the link
        // would find someone answering.
        ASSERT_TRUE(listener.listen(planted + "/instance.sock"));

        {
            qv::SingleInstance instance;
            EXPECT_EQ(instance.tryBecomePrimary(), Role::unusable);
            EXPECT_TRUE(instance.problem().contains("symbolic link")) << instance.problem();
            EXPECT_FALSE(instance.sendToPrimary({"quorvane://secret"}));
        }
        // Lets the listener notice a connection, if one was made, before the test claims there is
        // none.
        QCoreApplication::processEvents();
        EXPECT_FALSE(listener.hasPendingConnections());
        EXPECT_EQ(modeOf(planted), targetMode); // chmod did not follow the link
        EXPECT_FALSE(QFileInfo::exists(planted + "/instance.lock"));

        listener.close();
        // Removes the link and not its target, which goes in the next step. Both must be gone
        // before the second mode is tried, or creating the link again would fail.
        QFile::remove(folder);
        QDir(planted).removeRecursively();
    }
}

TEST_F(SingleInstanceTest, FolderOfAnotherUserIsRefused) {
    const QString folder = qv::SingleInstance().folder();
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    qv::SingleInstance instance;
    if (::getuid() == 0) {
        // As root the folder can really belong to someone else.
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    } else {
        // An ordinary user cannot give a folder away, so the instance is told to expect a
        // different owner instead, and the user's own folder becomes the foreign one.
        instance.setOwnerForTesting(::getuid() + 1);
    }
    EXPECT_EQ(instance.tryBecomePrimary(), Role::unusable);
    EXPECT_TRUE(instance.problem().contains("belongs to user")) << instance.problem();
    // No lock file shows that the owner is checked before anything is written into the folder.
    EXPECT_FALSE(QFileInfo::exists(folder + "/instance.lock"));
}

TEST_F(SingleInstanceTest, FolderReplacedAfterStartIsNotUsedToHandOver) {
    qv::SingleInstance primary;
    ASSERT_EQ(primary.tryBecomePrimary(), Role::primary);
    qv::SingleInstance second;
    ASSERT_EQ(second.tryBecomePrimary(), Role::secondary);
    ::chmod(QFile::encodeName(second.folder()).constData(), 0755);
    // The folder was private when this instance became secondary, so sending has to check it
    // again. Unlike tryBecomePrimary, which tightens a wrong mode, sending refuses.
    EXPECT_FALSE(second.sendToPrimary({"quorvane://x"}));
    EXPECT_TRUE(second.problem().contains("open to other users")) << second.problem();
}

} // namespace
