#include "app/Dashboard.h"

#include "platform/Bundle.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <QUrl>
#include <utility>

namespace qv {

namespace {

using ShowFn = void (*)();
using WindowFn = QWidget* (*)();
using ReleaseFn = void (*)();
using RunOnChatPageFn = void (*)(std::function<void()>*);
using EvaluateFn = void (*)(const QString*, std::function<void(const QVariant&)>*);
using ReleaseHelpersFn = void (*)();

struct Entry {
    ShowFn show = nullptr;
    WindowFn window = nullptr;
    ReleaseFn release = nullptr;
    RunOnChatPageFn runOnChatPage = nullptr;
    EvaluateFn evaluate = nullptr;
    ReleaseHelpersFn releaseHelpers = nullptr;
};

std::function<void(const QUrl&)>& router() {
    static std::function<void(const QUrl&)> installed;
    return installed;
}

Entry& entry() {
    static Entry loaded;
    return loaded;
}

bool load() {
    Entry& e = entry();
    if (e.show != nullptr)
        return true;
    // Never unloaded: the dashboard lives until the process ends.
    static QLibrary library(Dashboard::libraryPath());
    library.setLoadHints(QLibrary::ExportExternalSymbolsHint);
    if (!library.load()) {
        logLine("DashboardWindowController", "cannot load the dashboard: " + library.errorString());
        return false;
    }
    e.show = reinterpret_cast<ShowFn>(library.resolve("qvDashboardShow"));
    e.window = reinterpret_cast<WindowFn>(library.resolve("qvDashboardWindow"));
    e.release = reinterpret_cast<ReleaseFn>(library.resolve("qvDashboardRelease"));
    e.runOnChatPage =
        reinterpret_cast<RunOnChatPageFn>(library.resolve("qvDashboardRunOnChatPage"));
    e.evaluate = reinterpret_cast<EvaluateFn>(library.resolve("qvDashboardEvaluateJavaScript"));
    e.releaseHelpers =
        reinterpret_cast<ReleaseHelpersFn>(library.resolve("qvDashboardReleaseHelpers"));
    if (e.show == nullptr || e.window == nullptr || e.release == nullptr ||
        e.runOnChatPage == nullptr || e.evaluate == nullptr || e.releaseHelpers == nullptr) {
        e = {};
        logLine("DashboardWindowController", "the dashboard library is incomplete");
        return false;
    }
    return true;
}

} // namespace

QString Dashboard::libraryPath() {
    const QString bundle = Bundle::bundlePath();
    const QString inBundle = bundle + "/Contents/Frameworks/libqv_dashboard.so";
    if (!bundle.isEmpty() && QFileInfo::exists(inBundle))
        return inBundle;
    return QStringLiteral("libqv_dashboard.so");
}

void Dashboard::show() {
    if (load())
        entry().show();
}

void Dashboard::runOnChatPage(std::function<void()> callback) {
    if (load())
        entry().runOnChatPage(&callback);
}

void Dashboard::evaluateJavaScript(const QString& script,
                                   std::function<void(const QVariant&)> done) {
    if (load())
        entry().evaluate(&script, &done);
    else if (done)
        done(QVariant());
}

void Dashboard::release() {
    if (entry().releaseHelpers != nullptr)
        entry().releaseHelpers();
    if (entry().release != nullptr)
        entry().release();
}

QWidget* Dashboard::window() {
    return entry().window != nullptr ? entry().window() : nullptr;
}

void Dashboard::setURLRouter(std::function<void(const QUrl&)> route) {
    router() = std::move(route);
}

void Dashboard::routeURL(const QUrl& url) {
    if (router())
        router()(url);
}

} // namespace qv
