#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <functional>
#include <sys/types.h>

namespace qv {

// Hands the lines the main gateway has added to its log since the last scan to a consumer.
// It reads only bytes it has not read before, starts over when the log was truncated or
// replaced by a new file, and keeps a character cut by the end of the log for the next scan.
class GatewayLogScanner {
public:
    using Consumer = std::function<void(QByteArrayView utf8Text)>;

    GatewayLogScanner(QString logPath, Consumer consumer);

    void scan();

    // Bytes of the log already handed over (or held back as the start of a character).
    quint64 logScanOffset() const { return logScanOffset_; }

    // How many bytes at the end of `text` begin a UTF-8 sequence that is not complete yet.
    static qsizetype incompleteTailLength(QByteArrayView text);

    static constexpr qint64 chunkSize = 1 << 20;

private:
    void hand(QByteArrayView text);

    QString logPath_;
    Consumer consumer_;
    quint64 logScanOffset_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    QByteArray carry_;
};

} // namespace qv
