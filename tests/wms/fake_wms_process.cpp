#include "wms/fake_wms_process.hpp"

#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace varn::wms::testing {
namespace {

[[maybe_unused]] std::string read_line(FILE* f) {
    std::string line;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f)) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            return line;
        }
    }
    throw std::runtime_error("fake WMS closed its output");
}

}  // namespace

#ifdef _WIN32

FakeWms::FakeWms() {
    channel_ = std::make_unique<varn::testing::LaunchedFake>("fake_wms.py",
                                                             std::vector<std::string>{"--port", "0", "--control"});
    std::string first = read_line();
    if (first.rfind("port ", 0) != 0) throw std::runtime_error("fake WMS said: " + first);
    port_ = std::stoi(first.substr(5));
}

// Closing the channel closes the fake's control input: it ends.
FakeWms::~FakeWms() = default;

void FakeWms::write_line(const std::string& line) { channel_->write_line(line); }
std::string FakeWms::read_line() { return channel_->read_line(); }

#else

FakeWms::FakeWms() {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    const char* argv[] = {VARN_TEST_PYTHON, VARN_TEST_FAKES_DIR "/fake_wms.py", "--port", "0", "--control", nullptr};
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (rc != 0) throw std::runtime_error(std::string("cannot start the fake WMS: ") + std::strerror(rc));
    to_ = fdopen(in_pipe[1], "w");
    from_ = fdopen(out_pipe[0], "r");
    std::string first = read_line();
    if (first.rfind("port ", 0) != 0) throw std::runtime_error("fake WMS said: " + first);
    port_ = std::stoi(first.substr(5));
}

FakeWms::~FakeWms() {
    if (to_) std::fclose(to_);  // the fake ends when its control input ends
    if (pid_ > 0) {
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (from_) std::fclose(from_);
}

void FakeWms::write_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
}
std::string FakeWms::read_line() { return testing::read_line(from_); }

#endif

json::Value FakeWms::command(const json::Value& cmd) {
    std::lock_guard guard(mutex_);
    write_line(cmd.dump());
    auto answer = json::Value::parse(read_line());
    if (answer.is_object() && answer.contains("error"))
        throw std::runtime_error("fake WMS refused a command: " + answer["error"].get<std::string>());
    return answer;
}

void FakeWms::script(const std::string& path, const json::Value& replies) {
    command({{"cmd", "script"}, {"path", path}, {"replies", replies}});
}

void FakeWms::sticky(const std::string& path, const json::Value& reply) {
    command({{"cmd", "sticky"}, {"path", path}, {"reply", reply}});
}

void FakeWms::set_state(const json::Value& state) { command({{"cmd", "set"}, {"state", state}}); }

json::Value FakeWms::state() { return command({{"cmd", "state"}}); }

std::vector<json::Value> FakeWms::requests() {
    auto answer = command({{"cmd", "log"}});
    return answer["requests"].get<std::vector<json::Value>>();
}

std::vector<json::Value> FakeWms::requests_to(const std::string& path) {
    std::vector<json::Value> out;
    for (auto& r : requests())
        if (r["path"] == path) out.push_back(r);
    return out;
}

std::size_t FakeWms::count(const std::string& path) { return requests_to(path).size(); }

json::Value reply(int status, const json::Value& envelope) { return {{"status", status}, {"json", envelope}}; }

json::Value ok_reply(const json::Value& data) { return reply(200, {{"ok", true}, {"data", data}}); }

}  // namespace varn::wms::testing
