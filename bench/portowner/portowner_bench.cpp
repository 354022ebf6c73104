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
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Median microseconds of `runs` calls of `ask`.
template <typename Ask> double medianMicros(int runs, Ask ask) {
    // Times each call on its own and returns the middle value, so a few slow outliers do not shift
    // the result. `runs` must be at least 1, since the middle element is read without a check.
    // With 15 runs that is index 7, the exact middle; with 2000 it is index 1000, the upper of the
    // two middle values.
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        ask();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

// Call it straight after the failing call: perror reads errno, which a later call may overwrite.
[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    const int connections = argc > 1 ? std::atoi(argv[1]) : 10000;
    // The client ends live in a child process, the accepted ends here: each process then
    // needs one descriptor a connection.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // The 64 spare descriptors cover the standard streams, the listener, the pipe and whatever the
    // queries open; 10000 connections ask for 10064.
    const rlim_t needed = static_cast<rlim_t>(connections) + 64;
    if (files.rlim_cur < needed) {
        // The soft limit can go no higher than the hard one without privilege, hence the second
        // check below. This happens before the fork so that the child inherits the raised limit.
        files.rlim_cur = std::min(needed, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < needed) {
            std::fprintf(stderr, "%d connections need %lu open files; the limit is %lu\n",
                         connections, static_cast<unsigned long>(needed),
                         static_cast<unsigned long>(files.rlim_max));
            return 1;
        }
    }

    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back into
    // `address`, which the child then connects to.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server, 4096) != 0 ||
        ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("listening");
    const quint16 port = ntohs(address.sin_port);

    // No byte is ever written to this pipe; closing the write end is the signal. The child must
    // close its own copy of that end, or its read would never see end of file.
    int done[2];
    if (::pipe(done) != 0)
        fail("pipe");
    const pid_t child = ::fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        ::close(server);
        ::close(done[1]);
        std::vector<int> clients;
        for (int i = 0; i < connections; ++i) {
            const int client = ::socket(AF_INET, SOCK_STREAM, 0);
            if (client < 0 ||
                ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                fail("connecting");
            clients.push_back(client);
        }
        // Holds them until the parent is done with them.
        char byte = 0;
        while (::read(done[0], &byte, 1) > 0) {
        }
        // Skips the exit handlers and stdio buffers copied from the parent by the fork.
        std::_Exit(0);
    }
    ::close(done[0]);

    std::vector<int> sockets;
    quint16 middle = 0;
    for (int i = 0; i < connections; ++i) {
        const int accepted = ::accept(server, nullptr, nullptr);
        if (accepted < 0)
            fail("accepting");
        sockets.push_back(accepted);
        // Remembers the client port of one connection halfway through, index 5000 of 10000, as the
        // one to ask about.
        if (i == connections / 2) {
            sockaddr_in peer{};
            socklen_t peerLength = sizeof peer;
            ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peerLength);
            middle = ntohs(peer.sin_port);
        }
    }
    const quint16 middleClientPort = middle;

    const QHostAddress loopback(QHostAddress::LocalHost);
    const qv::PortOwner::Endpoint local{loopback, port};
    const qv::PortOwner::Endpoint peer{loopback, middleClientPort};
    const uid_t self = ::geteuid();

    // Both roads must agree before their cost means anything.
    const auto kernelOwner = qv::PortOwner::socketOwner(peer, local);
    const auto tableOwner = qv::PortOwner::socketOwner(qv::PortOwner::Tables::read(), peer, local);
    // The client end belongs to the child, which keeps this process's effective user across the
    // fork, so `self` is the expected owner.
    if (kernelOwner != tableOwner || kernelOwner != self ||
        qv::PortOwner::listener(port) !=
            qv::PortOwner::listener(qv::PortOwner::Tables::read(), port, self)) {
        std::fprintf(stderr, "the kernel's answer and the tables disagree\n");
        return 1;
    }

    const double connectionNew =
        medianMicros(2000, [&] { (void)qv::PortOwner::socketOwner(peer, local); });
    // The tables are read inside the timed call, so each run pays for a full read.
    const double connectionOld = medianMicros(
        15, [&] { (void)qv::PortOwner::socketOwner(qv::PortOwner::Tables::read(), peer, local); });
    const double listenerNew = medianMicros(2000, [&] { (void)qv::PortOwner::listener(port); });
    const double listenerOld = medianMicros(
        15, [&] { (void)qv::PortOwner::listener(qv::PortOwner::Tables::read(), port, self); });

    std::printf("%d open loopback connections (%zu sockets)\n", connections,
                sockets.size() * 2 + 1);
    std::printf("one connection's owner: kernel %.1f us, tables %.1f us, ratio %.0f\n",
                connectionNew, connectionOld, connectionOld / connectionNew);
    std::printf("a port's listener:      kernel %.1f us, tables %.1f us, ratio %.0f\n", listenerNew,
                listenerOld, listenerOld / listenerNew);
    // The write end must be closed before waitpid: the child exits only once its read reports end
    // of file, so waiting first would block forever.
    for (const int fd : sockets)
        ::close(fd);
    ::close(server);
    ::close(done[1]);
    ::waitpid(child, nullptr, 0);
    return 0;
}
