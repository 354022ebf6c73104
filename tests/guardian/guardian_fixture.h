#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

namespace qvtest {

// Everything written to standard output and standard error while `work` runs.
QString captureLog(const std::function<void()>& work);

// A file in a folder of its own, rewritten at will.
class TempDirFile {
public:
    QString path() const { return dir_.filePath("file"); }
    void write(const QByteArray& bytes);

private:
    QTemporaryDir dir_;
};

// A launch-agent property list around `body` (the entries of its top dictionary).
QByteArray legacyPlistText(const QByteArray& body);

// The guardian under this binary's home, with a bundle of the test's own: a launchctl that
// records its calls, the real guardian workspace template, and a repair script of the test's
// choosing. Fixed pauses run 100 times faster and are recorded.
class GuardianTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QString bundleDir() const { return dir_.path(); }
    QString resourcesDir() const;
    QString templateDir() const;
    void setRepairScript(const QByteArray& bashText);
    void removeRepairScript();
    void writeMainConfig(const nlohmann::json& config);
    QByteArray legacyPlist(const QByteArray& body) const { return legacyPlistText(body); }

    QStringList launchctlCalls() const;
    void clearLaunchctlCalls();
    std::vector<double> pauses() const;
    void clearPauses();
    static int modeOf(const QString& path);

private:
    void removeGuardianFiles();
    QTemporaryDir dir_;
    mutable std::mutex mutex_;
    std::vector<double> pauses_;
};

} // namespace qvtest
