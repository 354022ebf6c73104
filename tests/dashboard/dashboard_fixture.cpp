#include "dashboard_fixture.h"

#include "platform/Alerts.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"
#include "support/ports.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWebEngineView>
#include <memory>
#include <optional>

namespace qvtest {

void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    waitUntil([&] { return timer.elapsed() >= ms; }, ms + 1000);
}

void DashboardFeatures::SetUp() {
    if (somethingListensOn(8789))
        GTEST_SKIP() << "a listener this test did not start holds port 8789";
    qv::Clock::shared().setScale(0.05);
    qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    qv::UserDefaults::standard().remove("DashboardWindow");
    ASSERT_TRUE(gateway.listen(8789));
    gateway.page("/", titledPage("Vantorix Dashboard", "chat"));
    ASSERT_TRUE(site.listen(0));
    site.page("/", titledPage("Site", "site"));
    ASSERT_TRUE(foreign.listen(0));
    foreign.page("/", titledPage("Foreign", "foreign"));
    services.webBaseURL = site.origin();
}

void DashboardFeatures::TearDown() {
    controller.reset();
    qv::Alerts::setResponder({});
    // The engine finishes its cache writes after the profile is gone.
    spin(100);
    qv::Clock::shared().setScale(1.0);
}

qv::DashboardWindowController& DashboardFeatures::make() {
    controller.reset();
    controller = std::make_unique<qv::DashboardWindowController>(
        "0123456789abcdef0123456789abcdef0123456789abcdef", services.make());
    QObject::connect(page(), &QWebEnginePage::loadFinished,
                     [this](bool ok) { finishes.push_back(ok); });
    QObject::connect(page(), &QWebEnginePage::loadingChanged,
                     [this](const QWebEngineLoadingInfo& info) { loadings.push_back(info); });
    return *controller;
}

QWebEnginePage* DashboardFeatures::page() const {
    return controller->webView()->page();
}

QVariant DashboardFeatures::evalJS(const QString& script, quint32 world) {
    // The engine calls a callback still pending when the page goes, even long after the wait
    // here gave up: it writes to a result it shares, never to this frame.
    const auto result = std::make_shared<std::optional<QVariant>>();
    page()->runJavaScript(script, world, [result](const QVariant& value) { *result = value; });
    EXPECT_TRUE(waitUntil([&] { return result->has_value(); })) << script.toStdString();
    return result->value_or(QVariant());
}

bool DashboardFeatures::loadAndWait(const QUrl& url) {
    // Waits for the end of this very load: a navigation that ended before it (one to an
    // application link, say) may report its end after this load has started. The engine's
    // stop of such a navigation can still be on its way, and then ends this load instead,
    // stopped or aborted without an error of any kind: such a load is begun again.
    std::optional<QWebEngineLoadingInfo> ended;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto before = loadings.size();
        controller->webView()->load(url);
        ended.reset();
        const bool seen = waitUntil([&] {
            for (auto i = before; i < loadings.size() && !ended; ++i) {
                const QWebEngineLoadingInfo& info = loadings[i];
                if (info.url() == url && info.status() != QWebEngineLoadingInfo::LoadStartedStatus)
                    ended = info;
            }
            return ended.has_value();
        });
        EXPECT_TRUE(seen) << "the load of " << url.toString().toStdString() << " never ended";
        const bool cutShort =
            ended && (ended->status() == QWebEngineLoadingInfo::LoadStoppedStatus ||
                      (ended->status() == QWebEngineLoadingInfo::LoadFailedStatus &&
                       ended->errorDomain() == QWebEngineLoadingInfo::NoErrorDomain));
        if (!cutShort)
            break;
    }
    const bool succeeded = ended && ended->status() == QWebEngineLoadingInfo::LoadSucceededStatus;
    if (ended && !succeeded)
        ADD_FAILURE() << "the load of " << url.toString().toStdString() << " ended with status "
                      << int(ended->status()) << ", error " << int(ended->errorDomain()) << "/"
                      << ended->errorCode() << " " << ended->errorString().toStdString();
    return succeeded;
}

void DashboardFeatures::click(const QString& elementId) {
    evalJS("document.getElementById('" + elementId + "').click();");
}

} // namespace qvtest
