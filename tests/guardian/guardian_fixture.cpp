/*
 * Builds a throwaway app bundle for each test and points the shared bundle path and clock at the
 * test's settings. SetUp lays out the folders, the recording launchctl and the template copy
 * before it sets the bundle path; TearDown resets the shared objects and deletes the guardian's
 * files again. The readers then look at what the tested code left behind: launchctl.log, and the
 * list that the pause observer fills under mutex_.
 */
#include "guardian_fixture.h"

#include "app/Paths.h"
#include "guardian/GuardianManager.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvtest {

QString captureLog(const std::function<void()>& work) {
    QTemporaryDir dir;
    const QString file = dir.filePath("log");
    // Text still buffered belongs to the time before `work`; unflushed, it would end up in the
    // captured file.
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = ::dup(STDOUT_FILENO);
    const int savedErr = ::dup(STDERR_FILENO);
    // Both streams are duplicated from this one open, so they share a file offset and neither
    // overwrites the other. Child processes that inherit them are captured too.
    const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    work();
    // Without this flush, buffered text of `work` would miss the file and appear on the restored
    // output.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedOut);
    ::close(savedErr);
    const QString text = QString::fromUtf8(readFile(file));
    // Echoed, standard error included, so that the test's own output still shows it.
    std::fwrite(text.toUtf8().constData(), 1, static_cast<size_t>(text.toUtf8().size()), stdout);
    return text;
}

void TempDirFile::write(const QByteArray& bytes) {
    writeFile(path(), bytes);
}

QByteArray legacyPlistText(const QByteArray& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body +
           "\n</dict>\n</plist>\n";
}

void GuardianTest::SetUp() {
    const QString app = dir_.path() + "/Quorvane.app";
    QDir().mkpath(app + "/Contents/MacOS");
    QDir().mkpath(resourcesDir());
    writeFile(app + "/Contents/MacOS/launchctl",
              "#!/bin/sh\necho \"$*\" >> '" + dir_.path().toUtf8() + "/launchctl.log'\n");
    ::chmod(QFile::encodeName(app + "/Contents/MacOS/launchctl").constData(), 0755);
    const QString realTemplate = qEnvironmentVariable("QV_BUNDLE_DIR") +
                                 "/Contents/Resources/workspace-templates/guardian-workspace";
    QDir().mkpath(templateDir());
    // QDir::Hidden is needed for names that start with a dot, which entryList leaves out
    // otherwise.
    for (const QString& name : QDir(realTemplate).entryList(QDir::Files | QDir::Hidden))
        QFile::copy(realTemplate + "/" + name, templateDir() + "/" + name);
    qv::Bundle::setBundlePathForTesting(app);
    removeGuardianFiles();
    qv::Clock::shared().setScale(0.01);
    qv::Clock::shared().setPauseObserver([this](double seconds) {
        const std::lock_guard guard(mutex_);
        pauses_.push_back(seconds);
    });
}

void GuardianTest::TearDown() {
    // The observer holds `this`, so it must go before the fixture is destroyed.
    qv::Clock::shared().setPauseObserver({});
    qv::Clock::shared().setScale(1.0);
    qv::Bundle::setBundlePathForTesting({});
    removeGuardianFiles();
}

void GuardianTest::removeGuardianFiles() {
    auto& guardian = qv::GuardianManager::shared();
    QDir(guardian.guardStateDir).removeRecursively();
    QFile::remove(guardian.guardPlistPath);
    QFile::remove(guardian.legacyGuardPlistPath);
    QFile::remove(qv::Paths::gatewayConfigPath());
}

QString GuardianTest::resourcesDir() const {
    return dir_.path() + "/Quorvane.app/Contents/Resources";
}

QString GuardianTest::templateDir() const {
    return resourcesDir() + "/workspace-templates/guardian-workspace";
}

void GuardianTest::setRepairScript(const QByteArray& bashText) {
    writeFile(resourcesDir() + "/repair-gateway.sh", bashText);
}

void GuardianTest::removeRepairScript() {
    QFile::remove(resourcesDir() + "/repair-gateway.sh");
}

void GuardianTest::writeMainConfig(const nlohmann::json& config) {
    QDir().mkpath(qv::Paths::stateDir());
    writeFile(qv::Paths::gatewayConfigPath(), QByteArray::fromStdString(config.dump(2)));
}

QStringList GuardianTest::launchctlCalls() const {
    // `launchctl kickstart -k x` becomes one entry, "kickstart -k x"; a call without arguments
    // leaves a blank line, which is dropped.
    return QString::fromUtf8(readFile(dir_.path() + "/launchctl.log"))
        .split('\n', Qt::SkipEmptyParts);
}

void GuardianTest::clearLaunchctlCalls() {
    QFile::remove(dir_.path() + "/launchctl.log");
}

std::vector<double> GuardianTest::pauses() const {
    const std::lock_guard guard(mutex_);
    return pauses_;
}

void GuardianTest::clearPauses() {
    const std::lock_guard guard(mutex_);
    pauses_.clear();
}

int GuardianTest::modeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // Drops the file type and keeps the permission bits: 0100600 becomes 0600.
    return static_cast<int>(info.st_mode & 07777);
}

} // namespace qvtest
