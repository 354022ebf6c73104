// Stands in for the dashboard's process: speaks the application's link on descriptor 3 and
// logs every message it reads, so tests see what the application sent and in what order.
// Pings are answered; a show reports its window on screen. The first show or chat-page request
// reports the web engine's start as the real process does; QV_FAKE_DASHBOARD_ENGINE_MS makes that
// start take so long, busy; QV_FAKE_DASHBOARD_MODE "silent" (asleep) or "spin" (busy) makes it
// never read its link at all, and "die-when-ready" end as soon as its engine is up. Scripts sent
// for evaluation make it act: "discard" asks to end (again after every message read, until a show),
// "route:URL" and "copy:TEXT" send those requests, "press:TYPE,TYPE" sends those bare requests (the
// bar's buttons), "window:VISIBLE:MINIATURISED:TITLE" reports a window state (1 or 0), "state:KEY"
// and "env:NAME" answer what it holds, "raw:TEXT" writes TEXT as a line of its own output without
// the log's care, "busy:MS" works that long before it answers, "linger" makes it stay after "exit"
// and after the link closes, "crash" dies.
#include "app/DashboardChannel.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <unistd.h>

namespace {

// Works, as a web engine starting does, for `ms` of wall time.
void work(qint64 ms) {
    QElapsedTimer timer;
    timer.start();
    volatile quint64 sum = 0;
    while (!timer.hasExpired(ms))
        sum = sum + 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qv::setLogFileEnabled(false);
    const QString mode = qEnvironmentVariable("QV_FAKE_DASHBOARD_MODE");
    qv::logLine("FakeDashboard", "started " + QString::number(::getpid()));
    if (mode == "silent")
        for (;;)
            ::pause();
    if (mode == "spin")
        for (;;)
            work(1000);
    qv::DashboardChannel channel(3);
    QVariantMap state;
    quint64 lastSeq = 0;
    // As the real process: once discarded, every message read repeats the request to end,
    // until a show brings the window back.
    bool discarded = false;
    bool engineStarted = false;
    bool linger = false;
    const auto startEngine = [&] {
        if (std::exchange(engineStarted, true))
            return;
        channel.send("starting", {{"step", "engine"}});
        channel.flush();
        work(qEnvironmentVariableIntValue("QV_FAKE_DASHBOARD_ENGINE_MS"));
        channel.send("starting", {{"step", "ready"}, {"seq", lastSeq}});
        if (mode == "die-when-ready") {
            channel.flush();
            ::_exit(0);
        }
    };
    QObject::connect(&channel, &qv::DashboardChannel::closed, &app, [&] {
        if (!linger)
            QCoreApplication::quit();
    });
    QObject::connect(
        &channel, &qv::DashboardChannel::received, &app,
        [&](const QString& type, const QVariantMap& values) {
            lastSeq = values.value("seq").toULongLong();
            QString line = "got " + type + " seq=" + QString::number(lastSeq);
            if (type == "notify") {
                line += " name=" + values.value("name").toString();
                const QVariantMap info = values.value("userInfo").toMap();
                for (auto it = info.begin(); it != info.end(); ++it)
                    line +=
                        " " + it.key() + "=" + it.value().typeName() + ":" + it.value().toString();
            }
            qv::logLine("FakeDashboard", line);
            const QVariant id = values.value("id");
            if (type == "state") {
                for (auto it = values.begin(); it != values.end(); ++it)
                    state.insert(it.key(), it.value());
            } else if (type == "ping") {
                channel.send("pong", {{"seq", lastSeq}});
            } else if (type == "show") {
                discarded = false;
                // As the real one: the window shows, untitled until a page loads, and then
                // the engine starts.
                channel.send("window",
                             {{"visible", true}, {"miniaturised", false}, {"title", QString()}});
                startEngine();
            } else if (type == "runOnChatPage") {
                startEngine();
                channel.send("chatPage", {{"id", id}});
            } else if (type == "exit") {
                if (linger)
                    return;
                // Lingers a moment, as a real process tearing down its engine.
                QTimer::singleShot(300, &app, &QCoreApplication::quit);
                return;
            } else if (type == "evaluate") {
                const QString script = values.value("script").toString();
                QVariant result = script;
                // What it wrote before goes out first.
                if (script == "crash") {
                    channel.flush();
                    ::_exit(3);
                }
                if (script == "linger")
                    linger = true;
                else if (script.startsWith("busy:"))
                    work(script.mid(5).toLongLong());
                else if (script == "discard")
                    discarded = true;
                else if (script.startsWith("route:"))
                    channel.send("routeURL", {{"url", QUrl(script.mid(6))}});
                else if (script.startsWith("copy:"))
                    channel.send("copyText", {{"text", script.mid(5)}});
                else if (script.startsWith("press:")) {
                    for (const QString& press : script.mid(6).split(','))
                        channel.send(press);
                } else if (script.startsWith("window:")) {
                    const QStringList parts = script.split(':');
                    channel.send("window", {{"visible", parts.value(1) == "1"},
                                            {"miniaturised", parts.value(2) == "1"},
                                            {"title", parts.mid(3).join(':')}});
                } else if (script.startsWith("state:"))
                    result = state.value(script.mid(6));
                else if (script.startsWith("raw:")) {
                    const QByteArray raw = script.mid(4).toUtf8() + '\n';
                    std::fwrite(raw.constData(), 1, size_t(raw.size()), stdout);
                    std::fflush(stdout);
                } else if (script.startsWith("env:"))
                    result = qEnvironmentVariable(script.mid(4).toUtf8().constData());
                channel.send("evaluated", {{"id", id}, {"result", result}});
            }
            if (discarded)
                channel.send("discarded", {{"seq", lastSeq}});
        });
    return QCoreApplication::exec();
}
