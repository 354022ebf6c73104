// The road of a sign-in, played with a real browser: the setup window's login button opens
// the service's login page in headless Chromium (the BROWSER the desktop's URL handler
// runs), a user name is typed and submitted, the browser follows the redirect to the
// loopback callback, and the account reaches the keyring, the gateway's files, the menu and
// the setup window, which then gives way to the dashboard.
#include "account/AuthManager.h"
#include "account/LoginCallbackServer.h"
#include "account/ModelManager.h"
#include "app/L10n.h"
#include "app/Paths.h"
#include "menu/StatusBarController.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Reachability.h"
#include "qvservice/Service.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "windows/SetupWindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

using nlohmann::json;

namespace {

mode_t modeOf(const QString& path) {
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

json readJson(const QString& path) {
    return json::parse(qvtest::readFile(path).toStdString(), nullptr, false);
}

TEST(SignIn, ThroughTheWebLoginPageInARealBrowser) {
    if (qv::Reachability::isListening(8789, 0.5))
        GTEST_SKIP() << "something else listens on 8789; the restart would clear that port";
    qvservice::Service service;
    ASSERT_TRUE(service.start()) << service.lastError();
    service.setModels({"AUTO", "glm-5", "kimi2.5"});
    qputenv("QUORVANE_API_BASE_URL", service.apiBaseURL().c_str());
    qputenv("QUORVANE_WEB_BASE_URL", service.webBaseURL().c_str());
    qputenv("QUORVANE_VERSION_URL", service.versionURL().c_str());

    QTemporaryDir work;
    const QString result = work.filePath("browser-result.json");
    const QString browser = work.filePath("browser.sh");
    qvtest::writeFile(browser,
                      ("#!/bin/sh\nexec node '" + QString(QV_E2E_DIR) +
                       "/login-browser.mjs' \"$1\" >>'" + work.filePath("browser.log") + "' 2>&1\n")
                          .toUtf8());
    QFile::setPermissions(browser, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    qputenv("BROWSER", browser.toUtf8());
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("QV_E2E_USERNAME", "e2e&<user>");
    qputenv("QV_E2E_RESULT", result.toUtf8());
    qputenv("QV_E2E_WS_DIR", QV_E2E_WS_DIR);

    qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    qv::L10n::setLanguage("en");
    qv::Clock::shared().setScale(0.05);

    // An installed gateway's configuration, with a model reference of an older sign-in.
    ASSERT_TRUE(QDir().mkpath(qv::Paths::stateDir()));
    QFile::setPermissions(qv::Paths::stateDir(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qvtest::writeFile(
        qv::Paths::gatewayConfigPath(),
        R"({"agents":{"defaults":{"model":{"primary":"custom-api-quorvane-ai/old"}}},)"
        R"("gateway":{"port":8789}})");

    auto& auth = qv::AuthManager::shared();
    ASSERT_TRUE(qvtest::waitUntil([&] { return auth.isLoaded(); }, 20000));
    ASSERT_FALSE(auth.isLoggedIn()) << "the test keyring starts empty";
    qv::ModelManager::shared();
    auto& listener = qv::LoginCallbackServer::shared();
    listener.start();
    ASSERT_TRUE(listener.isListening());
    ASSERT_EQ(listener.port(), 8790);

    qv::StatusBarController menu({});
    int dashboards = 0;
    qv::SetupWindow window(false, {[] { return qv::LoginCallbackServer::shared().openLoginPage(); },
                                   [&] { ++dashboards; }});
    window.show();
    window.loginButton()->click();
    EXPECT_TRUE(window.isWaiting());

    // The browser signs in; the window confirms, waits for the restart, gives way.
    ASSERT_TRUE(qvtest::waitUntil([&] { return auth.isLoggedIn(); }, 120000))
        << qvtest::readFile(work.filePath("browser.log")).toStdString();
    EXPECT_EQ(window.state(), qv::SetupWindow::State::verified);
    ASSERT_TRUE(qvtest::waitUntil([&] { return dashboards == 1; }, 60000));
    EXPECT_FALSE(window.isVisible());

    const json browserResult = readJson(result);
    ASSERT_TRUE(browserResult.is_object()) << qvtest::readFile(result).toStdString();
    EXPECT_EQ(browserResult.value("ok", false), true) << browserResult.dump();
    EXPECT_EQ(browserResult.value("location", ""), "http://127.0.0.1:8790/auth/callback");
    EXPECT_EQ(browserResult.value("heading", ""), "欢迎，e2e&<user>！");
    // The browser was handed the listener's one-time start address, not the address with
    // the state; it serves once.
    const QUrl given(QString::fromStdString(browserResult.value("given", "")));
    EXPECT_TRUE(given.toString().startsWith("http://127.0.0.1:8790/auth/start/"))
        << given.toString().toStdString();
    EXPECT_FALSE(given.hasQuery());
    QTcpSocket again;
    again.connectToHost("127.0.0.1", 8790);
    ASSERT_TRUE(again.waitForConnected(5000));
    again.write("GET " + given.path().toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1:8790\r\n\r\n");
    QByteArray refused;
    EXPECT_TRUE(qvtest::waitUntil(
        [&] {
            refused += again.readAll();
            return refused.contains("\r\n\r\n");
        },
        10000));
    EXPECT_TRUE(refused.startsWith("HTTP/1.1 400")) << refused.toStdString();

    const QString key = auth.apiKey.get().value_or(QString());
    const auto account = service.account(key.toStdString());
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(account->username, "e2e&<user>");
    EXPECT_EQ(auth.username.get(), QString("e2e&<user>"));

    // The key reached every agent's files and the gateway configuration, owner-only.
    ASSERT_TRUE(qvtest::waitUntil(
        [&] {
            return readJson(qv::Paths::gatewayConfigPath())["models"]["providers"].contains(
                "custom-api-quorvane-ai");
        },
        20000));
    const json config = readJson(qv::Paths::gatewayConfigPath());
    const json& provider = config["models"]["providers"]["custom-api-quorvane-ai"];
    EXPECT_EQ(provider["apiKey"], key.toStdString());
    EXPECT_EQ(provider["baseUrl"], service.apiBaseURL() + "/v1");
    EXPECT_EQ(config["agents"]["defaults"]["model"]["primary"], "custom-api-quorvane-ai/default");
    EXPECT_EQ(config["gateway"]["port"], 8789);
    EXPECT_EQ(modeOf(qv::Paths::gatewayConfigPath()), 0600u);
    for (const QString& id : {QString("main"), QString("evolver")}) {
        const QString folder = qv::Paths::agentsDir() + "/" + id + "/agent";
        EXPECT_EQ(
            readJson(folder +
                     "/auth-profiles.json")["profiles"]["custom-api-quorvane-ai:default"]["key"],
            key.toStdString());
        EXPECT_EQ(
            readJson(folder + "/models.json")["providers"]["custom-api-quorvane-ai"]["apiKey"],
            key.toStdString());
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(folder + "/auth-profiles.json"), 0600u);
    }

    // The menu shows the account, its balance and the model list from the service.
    using C = qv::StatusBarController;
    EXPECT_TRUE(menu.itemWithTag(C::tagUsername)->isVisible());
    EXPECT_EQ(menu.itemWithTag(C::tagUsername)->text(), "👤 e2e&&<user>");
    EXPECT_TRUE(qvtest::waitUntil(
        [&] { return menu.itemWithTag(C::tagBalance)->text().contains("1,000,000 Token"); }, 20000))
        << menu.itemWithTag(C::tagBalance)->text().toStdString();
    EXPECT_TRUE(qvtest::waitUntil(
        [&] { return qv::ModelManager::shared().models.get().contains("glm-5"); }, 20000));
    EXPECT_EQ(menu.itemWithTag(C::tagModel)->menu()->actions().size(), 3);

    // The next start reads the key from the keyring: signed in without the browser.
    qv::AuthManager nextStart(qv::AuthManager::KeyStore::system(), {});
    ASSERT_TRUE(qvtest::waitUntil([&] { return nextStart.isLoaded(); }, 20000));
    EXPECT_EQ(nextStart.apiKey.get(), key);
    EXPECT_EQ(nextStart.username.get(), QString("e2e&<user>"));

    // The key never reached the log.
    const QString log = qEnvironmentVariable("XDG_STATE_HOME", QDir::homePath() + "/.local/state") +
                        "/Quorvane/quorvane.log";
    if (QFile::exists(log)) {
        EXPECT_FALSE(qvtest::readFile(log).contains(key.toUtf8()));
    }
    listener.stop();
    qv::Clock::shared().setScale(1);
}

} // namespace
