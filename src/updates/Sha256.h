#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <memory>

namespace qv {

// SHA-256 of a stream of chunks. The system's crypto library uses the processor's hashing
// instructions, several times faster than the portable code, which matters for archives of
// a hundred megabytes verified while they arrive; without that library the portable code
// gives the same digest.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void addData(QByteArrayView data);
    // Lower-case hexadecimal; the object takes no more data afterwards.
    QByteArray hexResult();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

} // namespace qv
