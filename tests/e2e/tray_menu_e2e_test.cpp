// The tray menu as a desktop's status area shows it: the built application runs on an X
// display of its own (Xvfb) and a private session bus on which this test plays the tray host,
// so Qt exports the menu over com.canonical.dbusmenu. Every row is read back signed out (the
// install road) and signed in (a key in the private keyring), with the model submenu and its
// check mark; then the service refuses the key and the sign-in row leads to the setup window.
#include "account/AuthManager.h"
#include "app/L10n.h"
#include "platform/Bundle.h"
#include "platform/CredentialStore.h"
#include "qvservice/ServiceFixture.h"
#include "support/app_bundle.h"
#include "support/ports.h"
#include "support/temp_home.h"
#include "support/tray_host.h"
#include "support/wait_until.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>

namespace {

using qvtest::TrayMenuItem;

QString en(const char* key) {
    return qv::L10n::tr(key, QStringLiteral("en"));
}

// A row as one line: its label (or "---"), then what is not the default. A hidden row is
// exported disabled as well, which is no news. Submenus are looked at on their own.
QString describe(const TrayMenuItem& item) {
    QString line = item.separator ? QStringLiteral("---") : item.label;
    if (!item.visible)
        line += " [hidden]";
    else if (!item.enabled)
        line += " [disabled]";
    if (item.toggleState == 1)
        line += " [checked]";
    return line;
}

QStringList describeRows(const TrayMenuItem& menu) {
    QStringList rows;
    for (const TrayMenuItem& row : menu.children)
        rows << describe(row);
    return rows;
}

// An X server of its own: QV_XVFB_DISPLAY (":55") when set, else the first free display. It
// listens on its abstract socket only, which the network namespace keeps private: the socket
// file under /tmp/.X11-unix is shared with servers in other namespaces that take the same
// display number, and when one of them removes it, this server's next reset (its last client
// gone) leaves it deaf to the clients that connect after.
class Display {
public:
    explicit Display(const QString& folder) {
        const QString numberFile = folder + "/display";
        // With a display given, a server already there makes this one exit before it writes
        // the number.
        xvfb_.setStandardOutputFile(folder + "/xvfb.log");
        xvfb_.setStandardErrorFile(folder + "/xvfb.log");
        xvfb_.start("/bin/bash",
                    {"-c", QString("exec Xvfb %1 -displayfd 3 -screen 0 1280x800x24 -nolisten tcp "
                                   "-nolisten unix 3>'%2'")
                               .arg(qEnvironmentVariable("QV_XVFB_DISPLAY"), numberFile)});
        if (!xvfb_.waitForStarted(10000))
            return;
        if (qvtest::waitUntil([&] { return !qvtest::readFile(numberFile).trimmed().isEmpty(); },
                              10000))
            name_ = ":" + QString::fromUtf8(qvtest::readFile(numberFile).trimmed());
    }
    ~Display() {
        xvfb_.terminate();
        if (!xvfb_.waitForFinished(5000))
            xvfb_.kill();
    }
    QString name() const { return name_; }

private:
    QProcess xvfb_;
    QString name_;
};

class TrayMenu : public qvservice::ServiceFixture {
protected:
    void SetUp() override {
        // Each start of the application frees the gateway's ports by force, and it listens
        // for the login callback.
        for (quint16 port : {quint16(8789), quint16(8790), quint16(8799)}) {
            if (qvtest::somethingListensOn(port))
                GTEST_SKIP() << "a listener this test did not start holds port " << port;
        }
        ServiceFixture::SetUp();
        qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
        home = dir.path() + "/home";
        QDir().mkpath(home + "/run");
        QFile::setPermissions(home + "/run",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        app = qvtest::installBundleIntoApplications(home);
        ASSERT_FALSE(app.isEmpty());
        display = std::make_unique<Display>(dir.path());
        ASSERT_FALSE(display->name().isEmpty())
            << qvtest::readFile(dir.path() + "/xvfb.log").toStdString();
        if (hostAtStart)
            ASSERT_TRUE(host.start()) << host.lastError().toStdString();
        ready = true;
    }

    void TearDown() override {
        if (!ready)
            return;
        quit();
        qvtest::unloadLaunchAgents(home, environment());
        display.reset();
        ServiceFixture::TearDown();
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        qvtest::putHome(env, home);
        qvtest::putServiceAddresses(env, apiBaseURL(), webBaseURL(), versionURL());
        // A real display: only a desktop platform exports its tray icon over D-Bus.
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", display->name());
        env.remove("WAYLAND_DISPLAY");
        env.remove("XDG_CURRENT_DESKTOP");
        env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
        env.insert("LANGUAGE", "en");
        // A browser that opens nothing: no page of this test needs one.
        env.insert("BROWSER", "/bin/true");
        // DBUS_SESSION_BUS_ADDRESS stays: the private bus with this test's keyring and host.
        return env;
    }

    void launch() {
        process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->setStandardOutputFile(home + "/app-output.log", QIODevice::Append);
        process->setStandardErrorFile(home + "/app-output.log", QIODevice::Append);
        process->start(app + "/Contents/MacOS/Quorvane");
        ASSERT_TRUE(process->waitForStarted(10000));
    }

    // SIGTERM takes the application's own quit road.
    void quit() {
        if (!process || process->state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
        if (!process->waitForFinished(60000)) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

    QString log() const {
        return QString::fromUtf8(qvtest::readFile(home + "/.local/state/Quorvane/quorvane.log"));
    }
    // The log, then what the application's processes wrote to their streams: a start that
    // ends before it logs says why only there.
    QString diagnostics() const {
        QString state = "not started";
        if (process && process->state() == QProcess::NotRunning)
            state = QString("ended: %1 %2")
                        .arg(process->exitStatus() == QProcess::CrashExit ? "signal" : "status")
                        .arg(process->exitCode());
        else if (process)
            state = "running";
        return log() + "\n--- output ---\n" +
               QString::fromUtf8(qvtest::readFile(home + "/app-output.log")).right(8000) +
               "\n--- the application ---\n" + state;
    }

    // The menu as the host reads it once `done` holds for it (or the last one read).
    TrayMenuItem menuWhen(const std::function<bool(const TrayMenuItem&)>& done, int ms) {
        TrayMenuItem last;
        qvtest::waitUntil(
            [&] {
                const auto menu = host.menu();
                if (!menu)
                    return false;
                last = *menu;
                return done(last);
            },
            ms);
        return last;
    }

    static const TrayMenuItem* row(const TrayMenuItem& menu, qsizetype index) {
        return index < qsizetype(menu.children.size()) ? &menu.children[size_t(index)] : nullptr;
    }

    bool storeApiKey(const QString& key) {
        std::optional<bool> stored;
        qv::CredentialStore::shared().write(qv::AuthManager::credentialAccount, key,
                                            [&](const qv::CredentialResult& r) { stored = r.ok; });
        qvtest::waitUntil([&] { return stored.has_value(); }, 30000);
        return stored.value_or(false);
    }

    QString running() const { return "● Gateway：" + en("gateway.status.running"); }
    QString version() const {
        return qv::L10n::fill(en("menu.version"),
                              {qv::Bundle::versionFromInfoPlist(app + "/Contents/Info.plist")});
    }
    QStringList languageRows() const {
        return {en("lang.zh_hans"), en("lang.zh_hant"), en("lang.en") + " [checked]"};
    }

    QTemporaryDir dir;
    QString home;
    QString app;
    std::unique_ptr<Display> display;
    qvtest::TrayHost host;
    // The tray host (the panel) runs before the application starts.
    bool hostAtStart = true;
    std::unique_ptr<QProcess> process;
    bool ready = false;
};

// At a desktop's login the panel often starts after the applications.
class TrayMenuLaterPanel : public TrayMenu {
protected:
    TrayMenuLaterPanel() { hostAtStart = false; }
};

TEST_F(TrayMenu, EveryRowSignedOutAndSignedInWithTheModelSubmenu) {
    service().setModels({"AUTO", "glm-5", "kimi-k2"});

    // Signed out: the first start installs the runtime and stamps its version.
    launch();
    ASSERT_TRUE(qvtest::waitUntil(
        [&] { return QFileInfo::exists(home + "/.vantorix-quorvane/version"); }, 240000))
        << log().toStdString();
    TrayMenuItem menu = menuWhen(
        [&](const TrayMenuItem& m) { return row(m, 0) && row(m, 0)->label == running(); }, 60000);
    const QStringList signedOut = {
        running() + " [disabled]",
        "---",
        en("menu.open_dashboard"),
        "---",
        en("menu.login"),
        " [hidden]",
        en("menu.balance_loading") + " [hidden]",
        en("menu.recharge") + " [hidden]",
        en("menu.invite") + " [hidden]",
        qv::L10n::fill(en("menu.model"), {"AUTO"}) + " [hidden]",
        "---",
        en("menu.restart_gateway"),
        "---",
        version() + " [disabled]",
        en("menu.check_update"),
        en("menu.language"),
        "---",
        en("menu.quit"),
    };
    ASSERT_EQ(describeRows(menu), signedOut) << log().toStdString();
    EXPECT_EQ(describeRows(*row(menu, 15)), languageRows());
    quit();

    // Signed in: the key in the keyring and the user name in the user defaults.
    const QString key = QString::fromStdString(seedAccount("13812345678", "2,500", "120"));
    ASSERT_TRUE(storeApiKey(key));
    QSettings(home + "/.config/Quorvane/Quorvane.conf", QSettings::IniFormat)
        .setValue(qv::AuthManager::usernameKey, "13812345678");
    launch();
    const QString balance = qv::L10n::fill(en("menu.balance"), {"2,500 Token  （今日已用 120）"});
    const QString model = qv::L10n::fill(en("menu.model"), {"AUTO"});
    menu = menuWhen(
        [&](const TrayMenuItem& m) {
            return m.children.size() == 18 && m.children[0].label == running() &&
                   m.children[6].label == balance && m.children[9].children.size() == 3;
        },
        180000);
    const QStringList signedIn = {
        running() + " [disabled]",
        "---",
        en("menu.open_dashboard"),
        "---",
        en("menu.login") + " [hidden]",
        "👤 138****5678 [disabled]",
        balance,
        en("menu.recharge"),
        en("menu.invite"),
        model,
        "---",
        en("menu.restart_gateway"),
        "---",
        version() + " [disabled]",
        en("menu.check_update"),
        en("menu.language"),
        "---",
        en("menu.quit"),
    };
    ASSERT_EQ(describeRows(menu), signedIn) << diagnostics().toStdString();
    ASSERT_EQ(describeRows(*row(menu, 9)), (QStringList{"AUTO [checked]", "glm-5", "kimi-k2"}));
    EXPECT_EQ(describeRows(*row(menu, 15)), languageRows());

    // A model chosen in the submenu: the row and its check mark follow, the row stays.
    ASSERT_TRUE(host.click(row(menu, 9)->children[1].id));
    const QString chosen = qv::L10n::fill(en("menu.model"), {"glm-5"});
    menu = menuWhen(
        [&](const TrayMenuItem& m) {
            return m.children.size() == 18 && m.children[9].label == chosen &&
                   m.children[9].children.size() == 3 && m.children[9].children[1].toggleState == 1;
        },
        60000);
    ASSERT_EQ(menu.children.size(), 18u) << describeRows(menu).join('\n').toStdString();
    EXPECT_EQ(describe(*row(menu, 9)), chosen);
    EXPECT_EQ(describeRows(*row(menu, 9)), (QStringList{"AUTO", "glm-5 [checked]", "kimi-k2"}));

    // The service refuses the key: the balance row says so and the sign-in row is back; it
    // opens the setup window, which asks for the sign-in again.
    const QString refusal = "API Key 无效，请重新登录";
    script("/v1/user/balance",
           {.status = 401, .body = R"({"error":")" + refusal.toStdString() + R"("})"});
    ASSERT_TRUE(host.click(row(menu, 6)->id));
    menu = menuWhen(
        [&](const TrayMenuItem& m) { return m.children.size() == 18 && m.children[4].visible; },
        30000);
    ASSERT_EQ(menu.children.size(), 18u);
    EXPECT_EQ(describe(*row(menu, 4)), en("menu.login"));
    EXPECT_EQ(describe(*row(menu, 6)), qv::L10n::fill(en("menu.balance"), {refusal}));
    EXPECT_TRUE(row(menu, 5)->visible) << "the account rows stay";
    const auto setupWindows = [&] { return log().count("[AppDelegate] showSetupWindow"); };
    const qsizetype before = setupWindows();
    ASSERT_TRUE(host.click(row(menu, 4)->id));
    EXPECT_TRUE(qvtest::waitUntil([&] { return setupWindows() == before + 1; }, 30000))
        << log().toStdString();

    quit();
    EXPECT_FALSE(log().contains(key)) << "the key reached the log";
}

// The item registers with a panel that starts after the application, and again with the
// panel that replaces it; its menu is read each time.
TEST_F(TrayMenuLaterPanel, TheItemComesWithThePanelAndAgainAfterItRestarts) {
    launch();
    // The application has looked for a panel and found none; the item is then looked for
    // whatever the log says.
    const bool noPanelSaid =
        qvtest::waitUntil([&] { return log().contains("no tray host yet"); }, 60000);
    const auto hasQuit = [&](const TrayMenuItem& m) {
        return !m.children.empty() && m.children.back().label == en("menu.quit");
    };
    for (const char* phase : {"the panel starts", "the panel restarts"}) {
        SCOPED_TRACE(phase);
        ASSERT_TRUE(host.start()) << host.lastError().toStdString();
        ASSERT_TRUE(host.waitForItem(60000)) << diagnostics().toStdString();
        const TrayMenuItem menu = menuWhen(hasQuit, 60000);
        ASSERT_TRUE(hasQuit(menu)) << describeRows(menu).join('\n').toStdString() << "\n"
                                   << host.lastError().toStdString();
        EXPECT_EQ(row(menu, 2)->label, en("menu.open_dashboard"));
        host.stop();
    }
    EXPECT_TRUE(noPanelSaid) << diagnostics().toStdString();
}

} // namespace
