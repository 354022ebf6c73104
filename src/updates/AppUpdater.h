#pragma once

#include "platform/Observable.h"
#include "updates/UpdateState.h"
#include "updates/VersionInfo.h"

#include <QString>
#include <atomic>
#include <functional>
#include <map>

namespace qv {

// Replaces the running application bundle with an offered build: verified download,
// screened unpacking next to the bundle, a journal, and a script that waits for this process
// to end, swaps the two bundles in one step (putting the old one back on failure), writes the
// update marker once the new bundle stands, starts the bundle and leaves a record of a failure
// for the next start. A swap cut short is settled by the next start (AppSwapRecovery).
class AppUpdater {
public:
    using Params = std::map<QString, QString>;

    struct Environment {
        QString bundlePath;       // the running Quorvane.app
        QString updateMarkerPath; // the new version, for the next launch's installer
        QString failureRecordPath;
        QString exchangeToolPath; // bundle-exchange, copied beside the script
        qint64 processId = 0;
        // Starts the swap script detached; false when it cannot be started.
        std::function<bool(const QString& script, const QStringList& arguments)> startScript;
        std::function<void()> quit;
        std::function<void(const QString& event, const Params& params)> track;
    };

    static inline const QString bundleName = QStringLiteral("Quorvane.app");

    static AppUpdater& shared();
    // What the shared instance runs with: this bundle, this process, the marker the install
    // reads.
    static Environment productionEnvironment();
    explicit AppUpdater(Environment environment);

    Observable<double> progress{0.0};
    Observable<UpdateState> state{UpdateState{}};

    bool performUpdate(const VersionInfo& offer, std::function<void()> done = {});
    void performUpdateBlocking(const VersionInfo& offer);

    // The swap script; its arguments: bundle path, staged bundle, process id, failure record,
    // update marker, version.
    static QByteArray updaterScript();
    // The text a failed swap left for this start, consumed; empty when there is none.
    static QString takeFailureRecord(const QString& path);
    static QString defaultFailureRecordPath();

private:
    void setFailed(const QString& version, const QString& reason);

    Environment environment_;
    std::atomic<bool> running_{false};
};

} // namespace qv
