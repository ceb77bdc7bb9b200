// The end of the program with commands still running: every job's whole
// tree ends with it, whether it leaves as main() does, through exit() or
// killed outright, with a PID namespace per job, in the cgroup mode and in
// the process-group fallback, also what left its session or cgroup; the
// emptied job groups go too, and nothing starts afterwards. So too when the
// commands work against their keepers: one stops its keeper, one copies
// the program's end of every keeper's control socket. The program is the exit probe, a
// real process that runs its commands on worker threads as the desktop does.
#include "process_test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varn::test::TempDir;

constexpr int kCommands = 3;
const char* const kKinds[] = {"shell", "bg", "setsid", "detached", "moved"};

using varn::test::wait_for;
using varn::test::wait_until;

// The probe with a pipe to its standard input and its output in a file;
// killed at the end of the case whatever happened, as is every process it
// reported.
struct Probe {
    pid_t pid = -1;
    int input = -1;
    fs::path out;
    std::vector<long> reported;

    Probe(const std::string& mode, const fs::path& dir, int commands, const std::string& against)
        : out(dir / "probe.out") {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> args = {VARN_EXIT_PROBE, mode, dir.string(), std::to_string(commands)};
        if (!against.empty()) args.push_back(against);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        input = fds[1];
    }
    ~Probe() {
        if (input >= 0) ::close(input);
        for (long p : reported) ::kill(static_cast<pid_t>(p), SIGKILL);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    void say(const std::string& line) { (void)!::write(input, (line + "\n").data(), line.size() + 1); }
    std::optional<int> wait_exit(std::chrono::milliseconds bound) {
        std::optional<int> status;
        wait_for(
            [&] {
                int st = 0;
                if (::waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status.has_value();
            },
            bound);
        if (status) pid = -1;
        return status;
    }
    // The value after "KEY " on its line of output.
    std::string value(const std::string& key) const {
        const std::string text = varn::test::read_file(out);
        const auto at = text.find(key + " ");
        if (at == std::string::npos) return {};
        const auto end = text.find('\n', at);
        return text.substr(at + key.size() + 1,
                           end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
    }
};

struct Way {
    const char* name;
    const char* line;  // what the probe is told; none: it is killed
};

void end_with_commands_running(const std::string& mode, const Way& way, const std::string& against = "") {
    SCOPED_TRACE(std::string(mode) + ", " + way.name + (against.empty() ? "" : ", " + against));
    const int commands = against.empty() ? kCommands : 1;
    TempDir dir;
    Probe probe(mode, dir.path(), commands, against);
    ASSERT_GT(probe.pid, 0);
    ASSERT_TRUE(wait_for([&] { return !probe.value("namespace").empty(); }, 10s)) << "waited for the probe to start";
    const bool cgroup = mode == "cgroup";
    if (cgroup) {
        ASSERT_EQ(probe.value("cgroup"), "1") << "the probe found no cgroup where this test did";
    }
    const bool namespaced = mode == "namespace";
    if (namespaced && probe.value("namespace") != "1") GTEST_SKIP() << "no PID namespace can be made here";
    const fs::path jobs = probe.value("jobs");

    std::map<std::string, long> pids;
    ASSERT_TRUE(wait_for(
        [&] {
            for (int i = 0; i < commands; ++i) {
                for (const char* kind : kKinds) {
                    const std::string key = std::to_string(i) + "-" + kind;
                    if (pids.count(key)) continue;
                    const auto read = varn::test::read_pids(dir.path() / key);
                    if (read.empty()) return false;
                    // Looked for while it runs: a walk up its parents that
                    // meets one ending at that moment finds nothing yet.
                    std::string ns = varn::test::read_file(dir.path() / (std::to_string(i) + "-ns"));
                    if (ns.empty()) return false;
                    ns.pop_back();  // its line's end
                    const long pid = varn::test::outside_pid(read.front(), probe.pid, ns);
                    if (varn::test::process_gone(pid)) return false;
                    pids[key] = pid;
                    probe.reported.push_back(pid);
                }
                if (against == "steal" && varn::test::read_file(dir.path() / (std::to_string(i) + "-stolen")).empty())
                    return false;
            }
            return true;
        },
        20s))
        << "waited for every command to report its processes";
    for (const auto& [key, pid] : pids) ASSERT_FALSE(varn::test::process_gone(pid)) << key << " not running yet";
    // The attack took place where the program can be named: the commands
    // hold copies of the program's sockets (its ends of the keepers' among
    // them).
    if (against == "steal" && !namespaced) {
        EXPECT_NE(varn::test::read_file(dir.path() / "0-stolen"), "0") << "the command copied no socket";
    }

    const auto gone_by = std::chrono::steady_clock::now() + 2s;
    if (way.line) {
        probe.say(way.line);
    } else {
        ::kill(probe.pid, SIGKILL);
    }
    auto status = probe.wait_exit(5s);
    ASSERT_TRUE(status.has_value()) << "waited for the probe to leave";
    EXPECT_EQ(*status, way.line ? 0 : 128 + SIGKILL);
    for (const auto& [key, pid] : pids) {
        EXPECT_TRUE(wait_until([&] { return varn::test::process_gone(pid); }, gone_by))
            << key << " (pid " << pid << ") still runs 2 s after the program was told to end";
    }
    // A killed program removes nothing; its next start does.
    if (cgroup && way.line) {
        EXPECT_FALSE(fs::exists(jobs)) << jobs << " left behind";
    }
    // Nothing starts once the end has begun.
    if (way.line && std::string(way.line) == "end") {
        EXPECT_EQ(probe.value("refused"), "Operation canceled (os error 125)");
    }
}

const Way kWays[] = {
    {"ended and left as main() leaves", "end"},
    {"left through exit()", "exit"},
    {"killed with SIGKILL", nullptr},
};

TEST(ProgramEnd, EveryCommandTreeEndsInTheCgroupMode) {
    if (!varn::test::cgroup_available())
        GTEST_SKIP() << "no cgroup: " << varn::controlled_process::containment_status().fallback_reason;
    for (const auto& way : kWays) end_with_commands_running("cgroup", way);
}

TEST(ProgramEnd, EveryCommandTreeEndsInTheFallback) {
    for (const auto& way : kWays) end_with_commands_running("group", way);
}

TEST(ProgramEnd, EveryCommandTreeEndsInItsNamespace) {
    for (const auto& way : kWays) end_with_commands_running("namespace", way);
}

// A command that copies the program's sockets, or stops its keeper, does
// not outlive the program, in each containment mode, whether the program
// ends as main() does or is killed outright.
TEST(ProgramEnd, ACommandWorkingAgainstItsKeeperEndsWithTheProgram) {
    for (const char* mode : {"namespace", "cgroup", "group"}) {
        if (std::string(mode) == "cgroup" && !varn::test::cgroup_available()) continue;
        for (const char* against : {"steal", "stop"})
            for (const auto& way : {kWays[0], kWays[2]}) end_with_commands_running(mode, way, against);
    }
}

}  // namespace
