// Crashes on purpose, the way the test asks, after installing the application's crash
// handlers: "abort", "null" (a write through a null pointer) or "throw" (an uncaught
// exception).
#include "telemetry/ErrorReporter.h"

#include <QCoreApplication>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

[[gnu::noinline]] void writeThrough(int* pointer) {
    *static_cast<volatile int*>(pointer) = 42;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    QCoreApplication app(argc, argv);
    qv::ErrorReporter::Options options;
    options.crashFilePath = QString::fromLocal8Bit(argv[2]);
    const auto reporter = qv::ErrorReporter::create(options);
    reporter->installCrashHandlers();
    const char* mode = argv[1];
    if (std::strcmp(mode, "abort") == 0)
        std::abort();
    if (std::strcmp(mode, "null") == 0) {
        int* volatile pointer = nullptr;
        writeThrough(pointer);
    }
    if (std::strcmp(mode, "throw") == 0)
        throw std::runtime_error("probe failed on purpose");
    return 0;
}
