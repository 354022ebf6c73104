#pragma once

#include "platform/Redactor.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <functional>
#include <sys/types.h>

namespace qv {

// Hands the lines the main gateway has added to its log since the last scan to a consumer.
// It reads only bytes it has not handed over before, and starts over when the log was
// truncated or replaced by a new file. Only whole lines go over: a line still being written
// waits for the next scan, so a secret in it is masked whole. A line longer than `chunkSize`
// goes over in pieces of at least that size (never cutting a character), each marked where
// it was cut. One scan reads at most `maxBytesPerScan`; a consumer may take less than it is
// given. Either way the rest waits for the next scan, which keeps each scan short however
// much the gateway writes.
class GatewayLogScanner {
public:
    // Returns how many bytes of the text it took: all of them, or fewer (up to the end of a
    // line) when it has done enough for this scan. `cut` says whether the text begins or ends
    // inside a line.
    using Consumer = std::function<qsizetype(QByteArrayView utf8Text, Redactor::Cut cut)>;

    GatewayLogScanner(QString logPath, Consumer consumer);

    void scan();

    // Bytes of the log already handed over and taken.
    quint64 logScanOffset() const { return logScanOffset_; }

    // How many bytes at the end of `text` begin a UTF-8 sequence that is not complete yet.
    static qsizetype incompleteTailLength(QByteArrayView text);

    static constexpr qint64 chunkSize = 1 << 20;
    static constexpr qint64 maxBytesPerScan = 16 * chunkSize;

private:
    qsizetype hand(QByteArrayView text, Redactor::Cut cut);

    QString logPath_;
    Consumer consumer_;
    quint64 logScanOffset_ = 0;
    // The bytes before the offset end inside a line (its first pieces went over).
    bool midLine_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

} // namespace qv
