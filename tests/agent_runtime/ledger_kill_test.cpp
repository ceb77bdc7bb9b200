// The program killed while saves wait their turn: the real command driver
// (varn-invoke) gets a stream of task commands and tool calls against a
// ledger large enough that each save takes a while, so commands queue behind
// the save in progress; it is killed with SIGKILL once a given number of
// answers came back. Every change that was answered as done must be in the
// ledger the next start loads.
#include "agent_runtime/ledger.hpp"
#include "agent_runtime/texts.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace varn::agent_runtime {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// varn-invoke with pipes on its standard input and output; killed and reaped
// when it goes out of scope, whatever happened.
class Driver {
public:
    explicit Driver(const fs::path& data) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const std::string dir = data.string();
            ::execl(VARN_INVOKE, VARN_INVOKE, "--data-dir", dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Driver() {
        kill();
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool started() const { return pid_ > 0; }

    void send(const std::string& lines) {
        for (std::size_t at = 0; at < lines.size();) {
            const ssize_t n = ::write(to_, lines.data() + at, lines.size() - at);
            ASSERT_GT(n, 0) << "writing to the driver: " << util::os_error_text(errno);
            at += static_cast<std::size_t>(n);
        }
    }

    // The next answer line, or an empty text when none came by the deadline.
    std::string answer(Clock::time_point deadline) {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return {};
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

constexpr int kLines = 90;
constexpr const char* kOwner = "o";

NativeTask seeded(const std::string& id) {
    return NativeTask{id, "g", kOwner, TaskStatus::pending, std::nullopt, {}, std::nullopt, 1};
}

// A ledger of about 8 MB: one task holds a large listing, and the tasks the
// stream calls into and ends are there from the start.
NativeTaskStore seed() {
    NativeTaskStore store;
    NativeTask big = seeded("big");
    SavedCall call;
    call.request = ToolCall{"big", "c", "fs.list", json::Value{{"path", "/archive"}}};
    call.result = new_tool_result(call.request);
    call.result->success = true;
    call.result->output = StoredJson::from_compact_text("\"" + std::string(8'000'000, 'x') + "\"");
    big.calls["c"] = call;
    store["big"] = big;
    for (int i = 0; i < kLines; ++i) {
        store["p" + std::to_string(i)] = seeded("p" + std::to_string(i));
        store["q" + std::to_string(i)] = seeded("q" + std::to_string(i));
    }
    return store;
}

// Line i: a new task (the task lane), a call that the policy refuses and
// whose result is stored (a task of the worker pool), or a task's end (the
// task lane again); each saves the whole ledger.
std::string line(int i) {
    const std::string n = std::to_string(i);
    switch (i % 3) {
        case 0:
            return R"({"cmd":"agent_task_begin","args":{"id":"t)" + n + R"(","goal":"g","owner":"o"}})";
        case 1:
            return R"({"cmd":"agent_execute_tool","args":{"owner":"o","request":{"taskId":"p)" + n +
                   R"(","callId":"c)" + n + R"(","name":"fs.read","input":{"path":"/nonexistent/x"}}}})";
        default:
            return R"({"cmd":"agent_task_end","args":{"id":"q)" + n + R"(","owner":"o","status":"cancelled"}})";
    }
}

// What the answer to line i says was done, checked against the loaded map.
void expect_kept(int i, const std::string& answer, const NativeTaskStore& loaded) {
    SCOPED_TRACE("line " + std::to_string(i) + " answered " + answer);
    const std::string n = std::to_string(i);
    switch (i % 3) {
        case 0:
            ASSERT_EQ(answer, R"({"ok":{"id":"t)" + n + R"(","status":"pending"}})");
            EXPECT_TRUE(loaded.contains("t" + n));
            break;
        case 1: {
            ASSERT_NE(answer.find("PERMISSION_DENIED"), std::string::npos);
            const NativeTask& task = loaded.at("p" + n);
            ASSERT_TRUE(task.calls.contains("c" + n));
            const auto& result = task.calls.at("c" + n).result;
            ASSERT_TRUE(result);
            EXPECT_EQ((*result->error)["code"], "PERMISSION_DENIED");
            break;
        }
        default:
            ASSERT_EQ(answer, R"({"ok":null})");
            EXPECT_EQ(loaded.at("q" + n).status, "cancelled");
    }
}

TEST(LedgerKillTest, NoAnsweredChangeIsLostWhenTheProgramIsKilledWithSavesQueued) {
    // Killed after this many answers: early, with most of the stream queued,
    // and later, with fewer left.
    for (int answered : {1, 8, 31, 62}) {
        SCOPED_TRACE("killed after " + std::to_string(answered) + " answers");
        test::TempDir dir;
        const fs::path data = dir / "data";
        fs::create_directories(data);
        const NativeTaskStore before = seed();
        ASSERT_TRUE(test::save_store(data / std::string(kLedgerFileName), before));

        std::vector<std::string> answers;
        {
            Driver driver(data);
            ASSERT_TRUE(driver.started());
            std::string stream;
            for (int i = 0; i < kLines; ++i) stream += line(i) + "\n";
            driver.send(stream);
            const auto deadline = Clock::now() + std::chrono::seconds(120);
            while (static_cast<int>(answers.size()) < answered) {
                std::string a = driver.answer(deadline);
                ASSERT_FALSE(a.empty()) << "waited 120 s for answer " << answers.size() + 1 << " of the driver";
                answers.push_back(std::move(a));
            }
            driver.kill();
        }
        // The next start: the ledger as the program loads it.
        const NativeTaskStore loaded = read_native_task_store(data / std::string(kLedgerFileName));
        ASSERT_TRUE(loaded.contains("big")) << "the ledger did not load";
        EXPECT_EQ(loaded.at("big").calls.at("c").result->output.text().size(), 8'000'002u);
        for (int i = 0; i < static_cast<int>(answers.size()); ++i) expect_kept(i, answers[i], loaded);
        // Nothing half written is taken for the ledger.
        for (const auto& e : fs::directory_iterator(data))
            EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
    }
}

}  // namespace
}  // namespace varn::agent_runtime
