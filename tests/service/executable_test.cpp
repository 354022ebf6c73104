/*
 * Runs the built service program as a child process and judges it by its output, exit status and
 * journal file. ServiceProcess starts it on a free port and holds both the process id and the
 * reading end of its output pipe. The first line printed tells the test where to connect; requests
 * follow, and terminate then collects the remaining log and the exit status. A separate test
 * starts the program with arguments it must refuse.
 */
#include "Http.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using nlohmann::json;
using namespace qvservice::testhttp;

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the child
// inherits the test's environment.
extern char** environ;

namespace {

// The executable on an ephemeral port, its standard output read through a pipe.
class ServiceProcess {
public:
    explicit ServiceProcess(const std::filesystem::path& dataDir) {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string data = dataDir.string();
        std::vector<std::string> args = {QV_SERVICE_EXECUTABLE, "--port", "0", "--data", data};
        std::vector<char*> argv;
        // argv points into the strings of args, so args must stay alive and unchanged until the
        // spawn call returns.
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int rc =
            posix_spawn(&pid_, QV_SERVICE_EXECUTABLE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to give up its own writing end. While it stayed open, reading would never
        // reach the end of the output after the child exits, and terminate would wait forever.
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
        if (rc != 0) {
            throw std::runtime_error("spawn");
        }
    }
    // This covers a test that leaves early through a failed assertion: the child is killed and
    // reaped. After terminate the id is -1 and nothing is signalled.
    ~ServiceProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ != nullptr) {
            fclose(out_);
        }
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // An empty string means the output has ended; a blank line still arrives as "\n".
    std::string readLine() {
        char buffer[4096];
        return fgets(buffer, sizeof buffer, out_) != nullptr ? std::string(buffer) : std::string();
    }
    // Stops it with SIGTERM; returns the exit status and everything it printed since.
    std::pair<int, std::string> terminate() {
        // The output is drained before waiting, because a child blocked on a full pipe could never
        // exit. A child ended by a signal reports -1.
        kill(pid_, SIGTERM);
        std::string rest;
        for (std::string line = readLine(); !line.empty(); line = readLine()) {
            rest += line;
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, rest};
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

} // namespace

TEST(ServiceExecutableTest, LogsRequestsWithoutSecretsAndJournalsTelemetry) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("qvservice-exe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string key = "sk-0123456789abcdef0123456789abcdef0123456789abcdef";
    // The stream is a temporary, closed at the end of this statement, so the seed is on disk
    // before the service starts.
    std::ofstream(dir / "seed.json")
        << json({{"accounts", {{{"username", "runner"}, {"apiKey", key}}}}}).dump();

    ServiceProcess process(dir);
    const std::string first = process.readLine();
    const auto at = first.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << first;
    const std::string base = first.substr(at, first.find_first_of(" \n", at) - at);

    auto c = client(base);
    // The key travels in the query here, so the log may show the path but nothing from the
    // question mark on.
    ASSERT_EQ(c.Get("/plan.html?apiKey=" + key)->status, 200);
    const json report = {{"device_id", "D"},
                         {"events", {{{"event_id", "e-1"}, {"type", "crash"}}}}};
    ASSERT_EQ(c.Post("/v1/error-report", bearer(key), report.dump(), "application/json")->status,
              200);
    const json event = {{"ext", {{"action", "quit"}}}};
    ASSERT_EQ(c.Post("/v1/client-event-report", bearer(key), json::array({event.dump()}).dump(),
                     "application/json")
                  ->status,
              200);

    const auto [status, output] = process.terminate();
    EXPECT_EQ(status, 0);
    EXPECT_NE(output.find("GET /plan.html 200\n"), std::string::npos) << output;
    EXPECT_NE(output.find("POST /v1/error-report 200\n"), std::string::npos) << output;
    EXPECT_EQ(output.find(key), std::string::npos);
    EXPECT_EQ(output.find('?'), std::string::npos);

    std::ifstream in(dir / "received.jsonl");
    std::vector<json> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(json::parse(line));
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["event"]["event_id"], "e-1");
    EXPECT_EQ(lines[1]["event"]["ext"]["action"], "quit");
    std::filesystem::remove_all(dir);
}

TEST(ServiceExecutableTest, RefusesBadArguments) {
    // The cases are a port that isn't a number, one above 65535, a listen option, and an option
    // with its value missing.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"--port", "http"},
                                                  {"--port", "70000"},
                                                  {"--listen", "0.0.0.0"},
                                                  {"--port"}}) {
        std::vector<std::string> args = {QV_SERVICE_EXECUTABLE};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, QV_SERVICE_EXECUTABLE, &actions, nullptr, argv.data(), environ),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(pid, &status, 0);
        // An exit status only has meaning if the child ended by itself and not through a signal,
        // so that is checked first.
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2) << extra.front();
    }
}
