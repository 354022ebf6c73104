#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace qv {

// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal on the main thread, through a pipe the
// handler writes to (the only thing a signal handler may safely do).
class SignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;

signals:
    void terminationRequested(int signalNumber);

private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace qv
