// Stands in for the dashboard's process: speaks the application's link on descriptor 3 and
// logs every message it reads, so tests see what the application sent and in what order.
// Scripts sent for evaluation make it act: "discard" asks to end, "route:URL" and "copy:TEXT"
// send those requests, "state:KEY" and "env:NAME" answer what it holds, "raw:TEXT" writes TEXT
// as a line of its own output without the log's care, "crash" dies.
#include "app/DashboardChannel.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qv::setLogFileEnabled(false);
    qv::DashboardChannel channel(3);
    QVariantMap state;
    quint64 lastSeq = 0;
    qv::logLine("FakeDashboard", "started " + QString::number(::getpid()));
    QObject::connect(&channel, &qv::DashboardChannel::closed, &app, &QCoreApplication::quit);
    QObject::connect(&channel, &qv::DashboardChannel::received, &app,
                     [&](const QString& type, const QVariantMap& values) {
                         lastSeq = values.value("seq").toULongLong();
                         QString line = "got " + type + " seq=" + QString::number(lastSeq);
                         if (type == "notify") {
                             line += " name=" + values.value("name").toString();
                             const QVariantMap info = values.value("userInfo").toMap();
                             for (auto it = info.begin(); it != info.end(); ++it)
                                 line += " " + it.key() + "=" + it.value().typeName() + ":" +
                                         it.value().toString();
                         }
                         qv::logLine("FakeDashboard", line);
                         const QVariant id = values.value("id");
                         if (type == "state") {
                             for (auto it = values.begin(); it != values.end(); ++it)
                                 state.insert(it.key(), it.value());
                         } else if (type == "runOnChatPage") {
                             channel.send("chatPage", {{"id", id}});
                         } else if (type == "exit") {
                             // Lingers a moment, as a real process tearing down its engine.
                             QTimer::singleShot(300, &app, &QCoreApplication::quit);
                         } else if (type == "evaluate") {
                             const QString script = values.value("script").toString();
                             QVariant result = script;
                             if (script == "crash")
                                 ::_exit(3);
                             if (script == "discard")
                                 channel.send("discarded", {{"seq", lastSeq}});
                             else if (script.startsWith("route:"))
                                 channel.send("routeURL", {{"url", QUrl(script.mid(6))}});
                             else if (script.startsWith("copy:"))
                                 channel.send("copyText", {{"text", script.mid(5)}});
                             else if (script.startsWith("state:"))
                                 result = state.value(script.mid(6));
                             else if (script.startsWith("raw:")) {
                                 const QByteArray raw = script.mid(4).toUtf8() + '\n';
                                 std::fwrite(raw.constData(), 1, size_t(raw.size()), stdout);
                                 std::fflush(stdout);
                             } else if (script.startsWith("env:"))
                                 result = qEnvironmentVariable(script.mid(4).toUtf8().constData());
                             channel.send("evaluated", {{"id", id}, {"result", result}});
                         }
                     });
    return QCoreApplication::exec();
}
