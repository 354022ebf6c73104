// bench_update_download URL SHA256 DEST
// Prints the milliseconds the download and its verification took, and the longest time the
// main thread went without serving its timer meanwhile.
#include "platform/Dispatch.h"
#include "updates/UpdateDownload.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_update_download URL SHA256 DEST\n");
        return 2;
    }
    qv::VersionInfo offer;
    offer.version = "bench";
    offer.downloadUrl = QString::fromLocal8Bit(argv[1]);
    offer.sha256 = QString::fromLocal8Bit(argv[2]);
    const QString dest = QString::fromLocal8Bit(argv[3]);

    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longestGap = std::max(longestGap, sinceTick.restart()); });

    QElapsedTimer clock;
    std::optional<QString> failure;
    int progressReports = 0;
    clock.start();
    sinceTick.start();
    ticker.start();
    qv::dispatch::onGlobal(qv::dispatch::Qos::Utility, [&] {
        failure = qv::UpdateDownload::fetchVerified(offer, dest, [&](double) {
            // Each report reaches the main thread, as the panels' progress does.
            qv::dispatch::onMain([&] { ++progressReports; });
        });
        qv::dispatch::onMain([] { QCoreApplication::quit(); });
    });
    app.exec();
    const qint64 elapsed = clock.elapsed();
    if (failure) {
        std::fprintf(stderr, "download failed: %s\n", failure->toUtf8().constData());
        return 1;
    }
    std::printf("%lld %lld %d\n", static_cast<long long>(elapsed),
                static_cast<long long>(longestGap), progressReports);
    return 0;
}
