#include "app/AppDelegate.h"
#include "app/ApplicationMover.h"
#include "app/Dashboard.h"
#include "platform/Activation.h"
#include "platform/Bundle.h"
#include "platform/DesktopSession.h"
#include "platform/Log.h"
#include "platform/Settings.h"
#include "platform/SignalWatcher.h"
#include "platform/SingleInstance.h"
#include "updates/AppSwapRecovery.h"

#include <QApplication>
#include <QDir>
#include <QTimer>
#include <QUrl>

int main(int argc, char** argv) {
    // Without a desktop to show on, Qt would abort in the application object's constructor.
    qv::DesktopSession::Verdict desktop = qv::DesktopSession::checkThisProcess(argc, argv);
    if (!desktop.usable) {
        qv::logLine("AppDelegate", qv::DesktopSession::explanation(desktop.problem));
        return 1;
    }
    if (!desktop.platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", desktop.platform);
    // Before the application object, which takes the startup id out of the environment.
    const qv::Activation launch = qv::Activation::ofThisLaunch();
    QApplication app(argc, argv);
    desktop.x11Connection.reset();
    QApplication::setOrganizationName("Quorvane");
    QApplication::setApplicationName("Quorvane");
    // Wayland's app id and the startup notification name the launcher entry.
    QGuiApplication::setDesktopFileName("quorvane");
    // The menu-bar item keeps the application alive with no window open.
    QApplication::setQuitOnLastWindowClosed(false);

    QStringList urls;
    for (const QString& argument : QApplication::arguments().mid(1)) {
        const QUrl url(argument, QUrl::StrictMode);
        if (url.isValid() && !url.scheme().isEmpty())
            urls << argument;
    }

    const QString bundle = qv::Bundle::bundlePath();
    // A copy left inside an update's staging folder (a swap cut short) mends the bundle path
    // before anything else and hands over to the application there.
    if (!bundle.isEmpty() && qv::AppSwapRecovery::stagingFolderHolding(bundle))
        return qv::ApplicationMover::handOverFromStagingFolder(bundle,
                                                               QApplication::arguments().mid(1));

    qv::SingleInstance instance;
    // A copy outside the Applications folders only moves itself there and quits; it must
    // not hand over to (nor wait for) an installed copy that the move is about to stop.
    const bool movesItself = !bundle.isEmpty() && !qv::ApplicationMover::isInApplicationsFolder(
                                                      bundle, QDir::homePath());
    switch (movesItself ? qv::SingleInstance::Role::primary : instance.tryBecomePrimary()) {
    case qv::SingleInstance::Role::unusable:
        qv::logLine("AppDelegate", "❌ cannot start: the single-instance folder is not private: " +
                                       instance.problem());
        return 1;
    case qv::SingleInstance::Role::secondary:
        // The user started this launch: the window it asks for may come to the front.
        if (!instance.sendToPrimary(urls, launch.orNow())) {
            const QString problem = instance.problem();
            if (!problem.isEmpty()) {
                qv::logLine("AppDelegate",
                            "❌ not handing over: the single-instance folder is not private: " +
                                problem);
                return 1;
            }
            qv::logLine("AppDelegate", "another instance holds the lock but did not answer");
        }
        return 0;
    case qv::SingleInstance::Role::primary:
        break;
    }
    // Read now, so a missing or malformed deployment file is said once, at start.
    qv::DeploymentSettings::shared();

    qv::AppDelegate delegate;
    qv::SignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &qv::SignalWatcher::terminationRequested, &delegate,
                     [&delegate] { delegate.terminate(); });
    QObject::connect(&instance, &qv::SingleInstance::urlsReceived, &delegate,
                     [&delegate](const QStringList& received, const qv::Activation& activation) {
                         QList<QUrl> list;
                         for (const QString& u : received)
                             list << QUrl(u);
                         delegate.openURLs(list, activation);
                     });
    QObject::connect(&instance, &qv::SingleInstance::reopenRequested, &delegate,
                     [&delegate](const qv::Activation& activation) {
                         delegate.applicationShouldHandleReopen(activation);
                     });
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &delegate,
                     [&delegate] { delegate.terminate(); });

    QMetaObject::invokeMethod(
        &delegate,
        [&delegate, urls] {
            delegate.applicationDidFinishLaunching();
            QList<QUrl> list;
            for (const QString& u : urls)
                list << QUrl(u);
            if (!list.isEmpty())
                delegate.openURLs(list);
        },
        Qt::QueuedConnection);
    // Once the event loop runs: reading the icon loads the image plugins, which the launch
    // need not wait for. Windows already open take it when it is set.
    QTimer::singleShot(0, [] { QApplication::setWindowIcon(qv::Bundle::appIcon()); });
    const int status = QApplication::exec();
    qv::Dashboard::release();
    return status;
}
