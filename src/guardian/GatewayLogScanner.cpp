#include "guardian/GatewayLogScanner.h"

#include <QFile>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

GatewayLogScanner::GatewayLogScanner(QString logPath, Consumer consumer)
    : logPath_(std::move(logPath)), consumer_(std::move(consumer)) {}

qsizetype GatewayLogScanner::incompleteTailLength(QByteArrayView text) {
    const qsizetype size = text.size();
    // A sequence is at most four bytes: look at the last three for its lead byte.
    for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(text[size - back]);
        if ((byte & 0xC0) == 0x80)
            continue; // a continuation byte: the lead lies further back
        const qsizetype expected = (byte & 0xE0) == 0xC0   ? 2
                                   : (byte & 0xF0) == 0xE0 ? 3
                                   : (byte & 0xF8) == 0xF0 ? 4
                                                           : 1;
        return expected > back ? back : 0;
    }
    return 0;
}

qsizetype GatewayLogScanner::hand(QByteArrayView text, Redactor::Cut cut) {
    if (text.isEmpty() || !consumer_)
        return text.size();
    return std::clamp<qsizetype>(consumer_(text, cut), 0, text.size());
}

void GatewayLogScanner::scan() {
    const int fd = ::open(QFile::encodeName(logPath_).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return;
    }
    const auto size = static_cast<quint64>(info.st_size);
    const bool replaced =
        (device_ != 0 || inode_ != 0) && (info.st_dev != device_ || info.st_ino != inode_);
    if (replaced || size < logScanOffset_) {
        // Rotated or truncated: what is there now is new from its first byte.
        logScanOffset_ = 0;
        midLine_ = false;
    }
    device_ = info.st_dev;
    inode_ = info.st_ino;

    const quint64 end = std::min<quint64>(size, logScanOffset_ + maxBytesPerScan);
    // Bytes read but not handed over yet: the start of a line that goes on in the next chunk.
    QByteArray carry;
    QByteArray buffer;
    while (logScanOffset_ < end) {
        const qint64 want = static_cast<qint64>(std::min<quint64>(end - logScanOffset_, chunkSize));
        buffer = carry;
        carry.clear();
        const qsizetype start = buffer.size();
        buffer.resize(start + want);
        const ssize_t got = ::pread(fd, buffer.data() + start, static_cast<size_t>(want),
                                    static_cast<off_t>(logScanOffset_));
        if (got <= 0) {
            carry = buffer.left(start);
            break;
        }
        buffer.resize(start + got);
        const quint64 bufferOffset = logScanOffset_ - static_cast<quint64>(start);
        logScanOffset_ += static_cast<quint64>(got);
        // Whole lines only; a line that reaches `chunkSize` without its end goes over in a
        // piece, less a character it cuts.
        qsizetype handOver = buffer.lastIndexOf('\n') + 1;
        if (handOver == 0 && buffer.size() >= chunkSize)
            handOver = buffer.size() - incompleteTailLength(buffer);
        if (handOver > 0) {
            const Redactor::Cut cut = {midLine_, buffer.at(handOver - 1) != '\n'};
            const qsizetype taken = hand(QByteArrayView(buffer).first(handOver), cut);
            if (taken > 0)
                midLine_ = buffer.at(taken - 1) != '\n';
            if (taken < handOver) {
                // The consumer has done enough for this scan.
                logScanOffset_ = bufferOffset + static_cast<quint64>(taken);
                break;
            }
        }
        carry = buffer.mid(handOver);
    }
    // What was read but not handed over is read again by the next scan.
    logScanOffset_ -= static_cast<quint64>(carry.size());
    ::close(fd);
}

} // namespace qv
