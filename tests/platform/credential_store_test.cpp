/*
 * Takes the shared credential store through write, read and remove, and checks that it reports an
 * error when no keyring answers. The store answers through completions, which a helper turns into
 * plain return values. QV_EXPECT_NO_KEYRING decides which of the two tests runs; the other skips
 * itself.
 */
#include "platform/CredentialStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <optional>

namespace {

qv::CredentialResult await(const std::function<void(qv::CredentialStore::Completion)>& start) {
    std::optional<qv::CredentialResult> result;
    start([&](const qv::CredentialResult& r) { result = r; });
    QElapsedTimer timer;
    timer.start();
    // Events are processed here so that a completion delivered through the event loop can arrive.
    // One called directly inside start ends the wait at once.
    while (!result && timer.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!result)
        ADD_FAILURE() << "credential store did not answer";
    // After a time-out the caller gets a default result, with the failure already recorded.
    return result.value_or(qv::CredentialResult{});
}

} // namespace

TEST(CredentialStore, WriteReadRemoveAgainstTheKeyring) {
    if (qEnvironmentVariable("QV_EXPECT_NO_KEYRING") == "1")
        GTEST_SKIP() << "needs a Secret Service";
    auto& store = qv::CredentialStore::shared();
    const QString account = "apikey-test";
    const auto missing = await([&](auto done) { store.read(account, done); });
    // An absent entry is a successful read without a value, not an error. The keyring must hold
    // nothing under this account beforehand.
    ASSERT_TRUE(missing.ok) << missing.errorText.toStdString();
    EXPECT_FALSE(missing.value.has_value());

    const auto written = await([&](auto done) { store.write(account, "sk-test-value", done); });
    ASSERT_TRUE(written.ok) << written.errorText.toStdString();
    const auto read = await([&](auto done) { store.read(account, done); });
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.value.value_or(""), "sk-test-value");

    const auto removed = await([&](auto done) { store.remove(account, done); });
    EXPECT_TRUE(removed.ok);
    const auto gone = await([&](auto done) { store.read(account, done); });
    EXPECT_FALSE(gone.value.has_value());
}

// Run alone with a session bus address nobody answers on (see CMakeLists.txt).
TEST(CredentialStore, FailsClearlyWithoutSecretService) {
    if (qEnvironmentVariable("QV_EXPECT_NO_KEYRING") != "1")
        GTEST_SKIP() << "runs only without a Secret Service";
    auto& store = qv::CredentialStore::shared();
    const auto written = await([&](auto done) { store.write("apikey-test", "sk-x", done); });
    EXPECT_FALSE(written.ok);
    EXPECT_FALSE(written.errorText.isEmpty());
    const auto read = await([&](auto done) { store.read("apikey-test", done); });
    EXPECT_FALSE(read.ok);
}
