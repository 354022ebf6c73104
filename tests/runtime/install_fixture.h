#pragma once

#include "runtime/CLIInstaller.h"
#include "support/wait_until.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <mutex>
#include <vector>

namespace qvtest {

// The staged bundle's Contents/Resources (real scripts, archives and Node.js).
QString bundleResources();
QString nodeExecutable();

// A resources folder of the test's own, filled piece by piece.
class FakeResources {
public:
    FakeResources();
    QString path() const { return dir_.path(); }
    // Node.js under node/<arch>/node, as the bundle has it.
    FakeResources& withNode();
    FakeResources& withScript(const QString& name, const QByteArray& javascript);
    // A copy of the bundle's resource of that name.
    FakeResources& withBundled(const QString& name);
    // A gzip-compressed tar archive `name` holding `files` (relative path -> content);
    // a path ending in "/" is an empty folder.
    FakeResources& withArchive(const QString& name, const QMap<QString, QByteArray>& files);

private:
    QTemporaryDir dir_;
};

// A private home folder with a layout under it.
struct InstallHome {
    QTemporaryDir dir;
    qv::RuntimeLayout layout(const QString& resourcesDir,
                             const QString& appVersion = "1.0.0") const {
        return qv::RuntimeLayout::under(dir.path(), resourcesDir, appVersion);
    }
};

// Records the pauses taken through the clock seam and runs them 1000 times faster.
class PauseRecorder {
public:
    PauseRecorder();
    ~PauseRecorder();
    std::vector<double> pauses() const;

private:
    mutable std::mutex mutex_;
    std::vector<double> pauses_;
};

// Spins the event loop until `done` or the time runs out.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 30000);
// Runs the installer to its end, serving the main thread meanwhile.
void runInstall(qv::CLIInstaller& installer);

// Every line written to standard output while it lives.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    QString text();

private:
    int saved_ = -1;
    QTemporaryDir dir_;
    QString file_;
    bool done_ = false;
};

} // namespace qvtest
