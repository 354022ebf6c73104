#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// A plain HTTP client aimed at the service under test.
namespace qvservice::testhttp {

inline httplib::Headers bearer(const std::string& key) {
    return {{"Authorization", "Bearer " + key}};
}

inline httplib::Client client(const std::string& baseURL) {
    httplib::Client c(baseURL);
    c.set_connection_timeout(2);
    c.set_read_timeout(5);
    return c;
}

// Sends request bytes as they stand and returns the whole answer as it came over the wire
// (httplib's client decodes some header values).
inline std::string rawExchange(int port, const std::string& request) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(sock, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t n = 0; (n = recv(sock, buffer, sizeof buffer, 0)) > 0;) {
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(sock);
    return answer;
}

// The value of one header in a raw answer, empty when absent.
inline std::string rawHeader(const std::string& answer, const std::string& name) {
    const std::string marker = "\r\n" + name + ": ";
    const auto at = answer.find(marker);
    if (at == std::string::npos) {
        return {};
    }
    const auto start = at + marker.size();
    return answer.substr(start, answer.find("\r\n", start) - start);
}

} // namespace qvservice::testhttp
