#pragma once

#include "qvservice/Service.h"
#include "support/wait_until.h"
#include "telemetry/ErrorReporter.h"

#include <QDateTime>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <string>

namespace qvtest {

// The stand-in service shared by one test binary; its address is what the application's
// deployment settings name (set before anything reads them).
qvservice::Service& telemetryService();

// The permission bits of a file (0 when it does not exist).
int fileMode(const QString& path);

// Runs the main thread's queued work until `done` or the time-out.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 60000);

// An error reporter on a buffer file of its own, with a clock the test moves.
struct ReporterFixture {
    QTemporaryDir dir;
    std::shared_ptr<QDateTime> now =
        std::make_shared<QDateTime>(QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));
    std::optional<QString> apiKey;
    // Known by value, as the account's key and the gateway tokens are.
    QStringList secrets;
    QString endpoint;
    std::shared_ptr<qv::ErrorReporter> reporter;

    explicit ReporterFixture(const std::string& reportEndpoint = {});
    QString bufferPath() const { return dir.filePath("error-buffer.jsonl"); }
    // The buffer's lines once the reports waiting in memory are written.
    QStringList bufferLines() const;
    void advance(double seconds) { *now = now->addMSecs(static_cast<qint64>(seconds * 1000)); }
};

} // namespace qvtest
