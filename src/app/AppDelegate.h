#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

namespace qv {

// Brings the application's components up at launch, routes URLs and reopens, and runs the
// quit sequence exactly once, whichever way the application is asked to quit.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();
    void openURLs(const QList<QUrl>& urls);
    void handleURL(const QUrl& url);
    bool applicationShouldHandleReopen();
    // Runs the quit sequence once and ends the event loop with status 0.
    void terminate();
    void shutdownServices();

private:
    bool shutDown_ = false;
};

} // namespace qv
