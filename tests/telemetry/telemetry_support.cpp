/*
 * Backs the telemetry tests with one service per process and error reporters driven by test state.
 * The first telemetryService() call starts the service and publishes its address in the
 * environment; each fixture hands its reporter callbacks instead of fixed values.
 */
#include "telemetry_support.h"

#include "support/temp_home.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>

namespace qvtest {

qvservice::Service& telemetryService() {
    // Initialised once; if the start throws, the next call tries again.
    static const std::unique_ptr<qvservice::Service> service = [] {
        auto s = std::make_unique<qvservice::Service>();
        if (!s->start())
            throw std::runtime_error("stand-in service did not start: " + s->lastError());
        qputenv("QUORVANE_API_BASE_URL", QByteArray::fromStdString(s->apiBaseURL()));
        return s;
    }();
    return *service;
}

namespace {

// Started before any test, so that the application's deployment settings, read once per
// process, already name it.
class ServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override { telemetryService(); }
};
// GoogleTest owns and deletes the environment.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

} // namespace

int fileMode(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // Drops the file type bits: 0100600 becomes 0600.
    return static_cast<int>(info.st_mode & 07777);
}

ReporterFixture::ReporterFixture(const std::string& reportEndpoint)
    : endpoint(QString::fromStdString(reportEndpoint)) {
    qv::ErrorReporter::Options options;
    options.bufferPath = bufferPath();
    options.reportEndpoint = endpoint;
    // Read through this, so a key set after construction counts; the fixture must stay at its
    // address.
    options.apiKey = [this] { return apiKey; };
    options.secrets = [this] { return secrets; };
    // Shares the clock's pointer, so advance() reaches the reporter.
    options.now = [clock = now] { return *clock; };
    options.crashFilePath = dir.filePath("crash-report");
    reporter = qv::ErrorReporter::create(std::move(options));
}

QStringList ReporterFixture::bufferLines() const {
    reporter->saveReports();
    return QString::fromUtf8(readFile(bufferPath())).split('\n', Qt::SkipEmptyParts);
}

} // namespace qvtest
