/*
 * Pins the app's file locations and local URLs to exact strings, so that a changed folder, port or
 * escaping rule shows up as a failed test.
 */
#include "app/Paths.h"

#include <QDir>
#include <gtest/gtest.h>

TEST(Paths, ComposedFromHomeAndOneAnother) {
    const QString home = QDir::homePath();
    EXPECT_EQ(qv::Paths::installDir(), home + "/.vantorix-quorvane");
    // The state folder is compared with installDir() and not with a literal: the two must stay the
    // same folder.
    EXPECT_EQ(qv::Paths::stateDir(), qv::Paths::installDir());
    EXPECT_EQ(qv::Paths::cliPath(), home + "/.vantorix-quorvane/bin/vantorix");
    EXPECT_EQ(qv::Paths::runtimeEntryPath(),
              home + "/.vantorix-quorvane/lib/node_modules/vantorix/vantorix.mjs");
    EXPECT_EQ(qv::Paths::gatewayConfigPath(), home + "/.vantorix-quorvane/vantorix.json");
    EXPECT_EQ(qv::Paths::gatewayLogPath(), home + "/.vantorix-quorvane/logs/gateway.log");
    EXPECT_EQ(qv::Paths::onboardingFlagPath(),
              home + "/.vantorix-quorvane/workspace/onboarding_pending");
    EXPECT_EQ(qv::Paths::launchAgentPlistPath(),
              home + "/Library/LaunchAgents/ai.quorvane.gateway.plist");
    EXPECT_EQ(qv::Paths::whatsAppCredentialsDir(),
              home + "/.vantorix-quorvane/credentials/whatsapp/default");
    EXPECT_EQ(qv::Paths::gatewayBaseURL().toString(), "http://127.0.0.1:8789");
    EXPECT_EQ(qv::Paths::loginCallbackURL(), "http://127.0.0.1:8790/auth/callback");
}

TEST(Paths, LoginPageCarriesTheCallbackAsOneQueryValue) {
    // ':' and '/' may stand unescaped in a query value, so a plain callback stays readable. The
    // second case adds "?state=a+b&x=1#f", whose ?, =, +, & and # must turn into %3F, %3D, %2B,
    // %26 and %23.
    EXPECT_EQ(qv::Paths::loginPageURL("http://127.0.0.1:18080", qv::Paths::loginCallbackURL()),
              "http://127.0.0.1:18080/login.html?callback=http://127.0.0.1:8790/auth/callback");
    // The callback's own query must not leak into the login page's query.
    EXPECT_EQ(
        qv::Paths::loginPageURL("http://w", "http://127.0.0.1:8790/auth/callback?state=a+b&x=1#f"),
        "http://w/login.html?callback="
        "http://127.0.0.1:8790/auth/callback%3Fstate%3Da%2Bb%26x%3D1%23f");
    EXPECT_EQ(qv::Paths::providerBaseURL(), qv::Paths::apiBaseURL() + "/v1");
}
