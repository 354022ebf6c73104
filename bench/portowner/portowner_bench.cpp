// The cost of asking who owns a loopback socket, on a machine with many open connections:
// the kernel's answer about the one socket against reading the whole socket tables.
//   portowner_bench [connections]   (default 10000; each is two sockets)
#include "platform/PortOwner.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Median microseconds of `runs` calls of `ask`.
template <typename Ask> double medianMicros(int runs, Ask ask) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        ask();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    const int connections = argc > 1 ? std::atoi(argv[1]) : 10000;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t needed = static_cast<rlim_t>(connections) * 2 + 64;
    if (files.rlim_cur < needed) {
        files.rlim_cur = needed;
        files.rlim_max = std::max(files.rlim_max, needed);
        if (setrlimit(RLIMIT_NOFILE, &files) != 0)
            fail("raising the open-file limit");
    }

    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server, 4096) != 0 ||
        ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("listening");
    const quint16 port = ntohs(address.sin_port);

    std::vector<int> sockets;
    quint16 middleClientPort = 0;
    for (int i = 0; i < connections; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (client < 0 ||
            ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fail("connecting");
        const int accepted = ::accept(server, nullptr, nullptr);
        if (accepted < 0)
            fail("accepting");
        sockets.push_back(client);
        sockets.push_back(accepted);
        if (i == connections / 2) {
            sockaddr_in own{};
            socklen_t ownLength = sizeof own;
            ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &ownLength);
            middleClientPort = ntohs(own.sin_port);
        }
    }

    const QHostAddress loopback(QHostAddress::LocalHost);
    const qv::PortOwner::Endpoint local{loopback, port};
    const qv::PortOwner::Endpoint peer{loopback, middleClientPort};
    const uid_t self = ::geteuid();

    // Both roads must agree before their cost means anything.
    const auto kernelOwner = qv::PortOwner::socketOwner(peer, local);
    const auto tableOwner = qv::PortOwner::socketOwner(qv::PortOwner::Tables::read(), peer, local);
    if (kernelOwner != tableOwner || kernelOwner != self ||
        qv::PortOwner::listener(port) !=
            qv::PortOwner::listener(qv::PortOwner::Tables::read(), port, self)) {
        std::fprintf(stderr, "the kernel's answer and the tables disagree\n");
        return 1;
    }

    const double connectionNew =
        medianMicros(2000, [&] { (void)qv::PortOwner::socketOwner(peer, local); });
    const double connectionOld = medianMicros(
        15, [&] { (void)qv::PortOwner::socketOwner(qv::PortOwner::Tables::read(), peer, local); });
    const double listenerNew = medianMicros(2000, [&] { (void)qv::PortOwner::listener(port); });
    const double listenerOld = medianMicros(
        15, [&] { (void)qv::PortOwner::listener(qv::PortOwner::Tables::read(), port, self); });

    std::printf("%d open loopback connections (%zu sockets)\n", connections, sockets.size() + 1);
    std::printf("one connection's owner: kernel %.1f us, tables %.1f us, ratio %.0f\n",
                connectionNew, connectionOld, connectionOld / connectionNew);
    std::printf("a port's listener:      kernel %.1f us, tables %.1f us, ratio %.0f\n", listenerNew,
                listenerOld, listenerOld / listenerNew);
    for (const int fd : sockets)
        ::close(fd);
    ::close(server);
    return 0;
}
