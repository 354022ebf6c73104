/*
 * Writes a text record to an already open file when the process dies from a fatal signal or
 * std::terminate, and reads such records back. install() opens the file and prepares the stack,
 * the unwinder and the handlers in advance; the signal handler then works from that shared state
 * with plain write() calls. One flag lets the first crash path write and silences later ones.
 * parse() depends on the markers and keys that writeRecord() puts out, so both must change
 * together.
 */
#include "telemetry/CrashRecorder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <csignal>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

// The line breaks belong to the markers: parse() splits on them and adds one back before
// comparing.
constexpr char kBegin[] = "---QV-CRASH---\n";
constexpr char kEnd[] = "---QV-CRASH-END---\n";
constexpr int kMaxFrames = 64;

// The handlers run where nothing may be allocated or locked: what they need is set up in
// install() and kept here for the life of the process.
struct CrashState {
    // This is -1 until install() has opened the file; a value of 0 or more makes a second
    // install() return early.
    std::atomic<int> fd{-1};
    // Set once and not cleared: onTerminate() ends in abort(), whose SIGABRT reaches
    // onFatalSignal(), and the flag prevents a second record for the same crash.
    std::atomic<bool> crashing{false};
    void* frames[kMaxFrames] = {};
    alignas(16) char altStack[64 * 1024] = {};
};

CrashState& state() {
    static CrashState instance;
    return instance;
}

struct FatalSignal {
    int number;
    const char* name;
    const char* reason;
};

// The table serves both to register the handlers and to name the signal, so a new row covers both.
constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},
    {SIGBUS, "SIGBUS", "Bus error"},
    {SIGILL, "SIGILL", "Illegal instruction"},
    {SIGFPE, "SIGFPE", "Floating-point exception"},
    {SIGABRT, "SIGABRT", "Aborted"},
};

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // write() may take only part of the data, so the loop goes on with the rest. On an error
        // other than EINTR the record is simply left short.
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void writeText(int fd, const char* text) {
    writeAll(fd, text, std::strlen(text));
}

// Without a line break inside: a record is line-oriented.
void writeLine(int fd, const char* key, const char* value) {
    writeText(fd, key);
    for (const char* p = value; *p != '\0'; ++p) {
        const char c = (*p == '\n' || *p == '\r') ? ' ' : *p;
        writeAll(fd, &c, 1);
    }
    writeAll(fd, "\n", 1);
}

void writeHex(int fd, std::uintptr_t value) {
    // Two digits per byte plus "0x" make 18 characters for a 64-bit value. Digits are filled in
    // from the end: 0x1f gives 'f', then '1', and zero still gives "0x0".
    char buffer[2 + 2 * sizeof(value)];
    char* p = buffer + sizeof(buffer);
    do {
        *--p = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    *--p = 'x';
    *--p = '0';
    writeAll(fd, p, static_cast<std::size_t>(buffer + sizeof(buffer) - p));
}

void writeRecord(int fd, const char* name, const char* reason, const void* faultAddress,
                 bool withAddress) {
    CrashState& s = state();
    writeText(fd, kBegin);
    writeLine(fd, "name=", name);
    writeText(fd, "reason=");
    writeLine(fd, "", reason);
    if (withAddress) {
        writeText(fd, "address=");
        writeHex(fd, reinterpret_cast<std::uintptr_t>(faultAddress));
        writeAll(fd, "\n", 1);
    }
    writeText(fd, "frames:\n");
    // At most 64 frames are captured and the first is skipped, so a record lists up to 63.
    const int count = ::backtrace(s.frames, kMaxFrames);
    // The first frame is the handler itself.
    if (count > 1)
        ::backtrace_symbols_fd(s.frames + 1, count - 1, fd);
    writeText(fd, kEnd);
    ::fsync(fd);
}

void onFatalSignal(int number, siginfo_t* info, void*) {
    CrashState& s = state();
    const int fd = s.fd.load();
    if (!s.crashing.exchange(true) && fd >= 0) {
        for (const FatalSignal& signal : kFatalSignals) {
            if (signal.number == number) {
                // For these two si_addr is the address whose access failed; for SIGILL and SIGFPE
                // it points to the instruction instead.
                const bool memoryFault = number == SIGSEGV || number == SIGBUS;
                writeRecord(fd, signal.name, signal.reason, info ? info->si_addr : nullptr,
                            memoryFault);
                break;
            }
        }
    }
    // The default action was restored on entry: the process now ends as it would have.
    ::raise(number);
}

void onTerminate() {
    CrashState& s = state();
    const int fd = s.fd.load();
    if (!s.crashing.exchange(true) && fd >= 0) {
        // Allocation is still possible here: this is not a signal handler.
        std::string name = "std::terminate";
        // This text stays when std::terminate was called with no exception being handled.
        std::string reason = "terminate called without an active exception";
        if (const std::exception_ptr current = std::current_exception()) {
            if (const std::type_info* type = abi::__cxa_current_exception_type()) {
                int status = 0;
                const std::unique_ptr<char, void (*)(void*)> demangled(
                    abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
                name = (status == 0 && demangled) ? demangled.get() : type->name();
            }
            try {
                // An exception_ptr gives no direct access to its object, so it is thrown again to
                // reach what().
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                reason = e.what();
            } catch (...) {
                // A thrown int, say, carries no text: its type is in the name and the reason stays
                // empty.
                reason.clear();
            }
        }
        writeRecord(fd, name.c_str(), reason.c_str(), nullptr, false);
    }
    std::abort();
}

QString field(const QByteArray& line, const char* key) {
    return QString::fromUtf8(line.mid(static_cast<qsizetype>(std::strlen(key))));
}

} // namespace

bool CrashRecorder::install(const QString& crashFilePath) {
    if (crashFilePath.isEmpty())
        return false;
    CrashState& s = state();
    // A second call keeps the first file, even when it names another path.
    if (s.fd.load() >= 0)
        return true;
    const QString dir = QFileInfo(crashFilePath).absolutePath();
    if (!QFileInfo::exists(dir)) {
        QDir().mkpath(dir);
        ::chmod(QFile::encodeName(dir).constData(), 0700);
    }
    // O_APPEND keeps earlier records and makes a write after clear() start at the file's new end.
    // O_NOFOLLOW refuses a symbolic link as the last part of the path.
    const int fd = ::open(QFile::encodeName(crashFilePath).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600);
    // Stored before the handlers are registered, since they write nothing while it is negative.
    s.fd = fd;
    // The first backtrace loads the unwinder, which allocates: do it now, not while dying.
    ::backtrace(s.frames, kMaxFrames);

    stack_t altStack{};
    // The alternate stack is registered for the calling thread only.
    altStack.ss_sp = s.altStack;
    altStack.ss_size = sizeof(s.altStack);
    ::sigaltstack(&altStack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    // On its own stack, so a stack overflow can still be written down.
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const FatalSignal& signal : kFatalSignals)
        ::sigaction(signal.number, &action, nullptr);
    std::set_terminate(onTerminate);
    return true;
}

std::vector<CrashRecord> CrashRecorder::parse(const QByteArray& text) {
    std::vector<CrashRecord> records;
    std::optional<CrashRecord> current;
    bool inFrames = false;
    // A record without a name is dropped. The reset is needed because an optional whose value was
    // moved out still counts as filled.
    auto finish = [&] {
        if (current && !current->name.isEmpty())
            records.push_back(std::move(*current));
        current.reset();
        inFrames = false;
    };
    for (const QByteArray& line : text.split('\n')) {
        // Markers are tested before frame lines, so a new begin marker also closes a record that
        // never got its end.
        if (line + '\n' == kBegin) {
            finish();
            current = CrashRecord{};
        } else if (line + '\n' == kEnd) {
            finish();
        } else if (!current) {
            continue;
        } else if (inFrames) {
            if (!line.isEmpty())
                current->symbols << QString::fromUtf8(line);
        } else if (line.startsWith("name=")) {
            current->name = field(line, "name=");
        } else if (line.startsWith("reason=")) {
            current->reason = field(line, "reason=");
        } else if (line.startsWith("address=")) {
            // The address is appended, so it has to follow the reason: "Bus error" and "0x10" give
            // "Bus error at 0x10".
            current->reason += " at " + field(line, "address=");
        } else if (line == "frames:") {
            inFrames = true;
        }
    }
    // A record cut short by the dying process still counts.
    finish();
    return records;
}

std::vector<CrashRecord> CrashRecorder::read(const QString& crashFilePath) {
    QFile file(crashFilePath);
    if (crashFilePath.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    // A crash file is a few kilobytes; anything far larger is not ours to parse whole.
    return parse(file.read(1 << 20));
}

void CrashRecorder::clear(const QString& crashFilePath) {
    if (crashFilePath.isEmpty())
        return;
    // The file is emptied, not deleted, so a descriptor held since install() keeps pointing to it.
    // Without O_CREAT a missing file stays missing.
    const int fd =
        ::open(QFile::encodeName(crashFilePath).constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    ::ftruncate(fd, 0);
    ::close(fd);
}

} // namespace qv
