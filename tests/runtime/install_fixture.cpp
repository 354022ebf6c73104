/*
 * Shared helpers for the installer tests. Fake resource folders are put together from parts of the
 * staged bundle, which `QV_BUNDLE_DIR` names, and from files a test supplies. The other helpers
 * record pauses, run an installation to its end, and redirect standard output into a file. The
 * recorder and the capture change state of the whole process and undo their hook or redirection in
 * their destructors, so they are meant to live as locals of one test.
 */
#include "install_fixture.h"

#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/MachineInfo.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace qvtest {

namespace {

// String tables and resources come from the staged bundle.
class BundleEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    }
};

// Registered while globals are initialized, before the tests run, so that `SetUp` sets the bundle
// path ahead of the first test. GoogleTest owns the object and deletes it.
const auto* const kBundleEnvironment = ::testing::AddGlobalTestEnvironment(new BundleEnvironment);

} // namespace

QString bundleResources() {
    return qEnvironmentVariable("QV_BUNDLE_DIR") + "/Contents/Resources";
}

QString nodeExecutable() {
    return bundleResources() + "/node/" + qv::MachineInfo::architectureName() + "/node";
}

FakeResources::FakeResources() {
    dir_.setAutoRemove(true);
}

FakeResources& FakeResources::withNode() {
    const QString dir = path() + "/node/" + qv::MachineInfo::architectureName();
    QDir().mkpath(dir);
    // A link spares a copy of the Node.js binary for each test. It sits under the architecture's
    // name, as in the bundle.
    QFile::link(nodeExecutable(), dir + "/node");
    return *this;
}

FakeResources& FakeResources::withScript(const QString& name, const QByteArray& javascript) {
    writeFile(path() + "/" + name, javascript);
    return *this;
}

FakeResources& FakeResources::withBundled(const QString& name) {
    QFile::copy(bundleResources() + "/" + name, path() + "/" + name);
    return *this;
}

FakeResources& FakeResources::withArchive(const QString& name,
                                          const QMap<QString, QByteArray>& files) {
    QTemporaryDir staging;
    // A key that ends in a slash makes an empty folder and its value is ignored; for other keys
    // the parent folders are made first.
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (it.key().endsWith('/')) {
            QDir().mkpath(staging.filePath(it.key()));
        } else {
            QDir().mkpath(QFileInfo(staging.filePath(it.key())).path());
            writeFile(staging.filePath(it.key()), it.value());
        }
    }
    QProcess tar;
    // `-C` with "." packs the content of the staging folder, so members start with "./" and the
    // temporary path doesn't enter the archive.
    tar.start("/usr/bin/tar", {"-czf", path() + "/" + name, "-C", staging.path(), "."});
    tar.waitForFinished();
    return *this;
}

PauseRecorder::PauseRecorder() {
    qv::Clock::shared().setScale(0.001);
    // The values arrive in seconds. Recording and reading take the same lock, so a pause may be
    // reported from another thread.
    qv::Clock::shared().setPauseObserver([this](double seconds) {
        const std::lock_guard lock(mutex_);
        pauses_.push_back(seconds);
    });
}

PauseRecorder::~PauseRecorder() {
    // The observer holds `this`, so it has to be taken out before the members go.
    qv::Clock::shared().setPauseObserver({});
}

std::vector<double> PauseRecorder::pauses() const {
    const std::lock_guard lock(mutex_);
    return pauses_;
}

void runInstall(qv::CLIInstaller& installer) {
    bool ended = false;
    installer.install([&] { ended = true; });
    // `install` reports its end through the callback, so the wait goes on until the flag is set,
    // for at most 120000 ms.
    waitUntil([&] { return ended; }, 120000);
}

StdoutCapture::StdoutCapture() {
    // Text still in the buffer belongs to the time before the capture; without the flush it would
    // end up in the file.
    std::fflush(stdout);
    file_ = dir_.filePath("stdout");
    // The descriptor itself is redirected, not just the C stream, so output of child processes
    // that inherit it is caught as well. The copy kept here is the way back.
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(QFile::encodeName(file_).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

QString StdoutCapture::text() {
    // The first call ends the capture: it flushes into the file while the descriptor still points
    // there, and then switches back. Later calls just read the file again, so a test can ask more
    // than once.
    if (!done_) {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        done_ = true;
    }
    return QString::fromUtf8(readFile(file_));
}

StdoutCapture::~StdoutCapture() {
    // Restores standard output when a test never asked for the text or left early.
    text();
}

} // namespace qvtest
