// quorvane-service: the Quorvane service on loopback, for running the application on one machine.
#include "qvservice/Service.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr int kDefaultPort = 18080;

struct Arguments {
    int port = kDefaultPort;
    std::string dataDir;
};

void usage(std::ostream& out) {
    out << "usage: quorvane-service [--port P] [--data DIR]\n"
           "  --port P    port on 127.0.0.1 (default 18080; 0 picks a free one)\n"
           "  --data DIR  seed.json, objects/ (served at /) and received.jsonl\n";
}

// Reads the options from left to right, a repeated one overriding the earlier value. An unknown
// option, or one without its value, gives nullopt, which main answers with the usage text and exit
// code 2.
std::optional<Arguments> parse(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue) {
            try {
                std::size_t used = 0;
                const std::string value = argv[++i];
                args.port = std::stoi(value, &used);
                // stoi stops at the first character it cannot use: "80x" gives 80 with used at 2,
                // but the text has 3 characters.
                if (used != value.size() || args.port < 0 || args.port > 65535) {
                    return std::nullopt;
                }
            } catch (const std::exception&) {
                // stoi throws for text that holds no number and for one too large for an int; both
                // count as bad usage.
                return std::nullopt;
            }
        } else if (arg == "--data" && hasValue) {
            args.dataDir = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    return args;
}

} // namespace

int main(int argc, char** argv) {
    const auto args = parse(argc, argv);
    if (!args) {
        usage(std::cerr);
        return 2;
    }

    // Signals are taken by sigwait below; block them before any server thread exists.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // New threads inherit this mask, so a blocked signal stays pending for sigwait instead of
    // ending the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Without this, writing to a socket whose client has gone would kill the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Declared before the service, and so destroyed after it, because the log callback holds a
    // reference to it.
    std::mutex logMutex;
    qvservice::Service service(
        {.port = args->port, .dataDir = args->dataDir, .log = [&logMutex](const std::string& line) {
             const std::lock_guard lock(logMutex);
             std::cout << "[service] " << line << std::endl;
         }});
    if (!service.start()) {
        std::cerr << "[service] ❌ " << service.lastError() << std::endl;
        return 1;
    }
    std::cout << "[service] listening on " << service.baseURL()
              << (args->dataDir.empty() ? "" : " with data in " + args->dataDir) << std::endl;

    int received = 0;
    // The main thread sleeps here until one of the three signals arrives, and can then stop the
    // service in ordinary code, free of the limits on signal handlers.
    sigwait(&signals, &received);
    std::cout << "[service] stopping" << std::endl;
    service.stop();
    return 0;
}
