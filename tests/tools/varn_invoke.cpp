// varn-invoke: runs page commands without windows, for tests and scripts.
//
//   varn-invoke --data-dir DIR  < calls.jsonl  > answers.jsonl
//
// Each input line is one call
//   {"window": LABEL, "origin": "local" | PAGE_URL, "cmd": NAME, "args": ANY}
// ("window" defaults to "main", "origin" to "local", "args" to {}; add
// "bytes": true to send the args as a raw-bytes payload), or a pause
//   {"wait_ms": N}
// that stops reading for N ms and answers nothing. Every call goes through
// the same router as a page's call (access check first) and is answered by
// one output line, {"ok": REPLY} or {"err": "TEXT"}, in input order. Task
// commands start and the next line is read at once; an answer that is ready
// waits for every earlier one. A line that is not a call is answered with an
// "err" line and reading goes on; so is a line longer than a page's message
// may be, which is read to its end without being kept. At end of input the
// driver waits for every running call and exits 0.
//
// Like the program, the driver checks its service origin and builds the
// shared HTTP client at start (the build's service origin, or in a test build
// VARN_SERVICE_ORIGIN; the build's certificate; proxies from the
// environment); if it cannot, it says so and exits 1 before reading a line.
#include "app/wiring.hpp"
#include "commands/dispatcher.hpp"
#include "commands/router.hpp"
#include "core/headless_app.hpp"
#include "json/json.hpp"
#include "util/path_text.hpp"
#include "varn_invoke_ops.hpp"

#ifdef _WIN32
#include "util/wide_text.hpp"
#endif

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace varn;

constexpr const char* kUsage = "usage: varn-invoke --data-dir DIR < calls.jsonl\n";

// Answers leave in input order, whichever thread gives them and whenever.
class OrderedOutput {
public:
    std::size_t reserve() {
        std::lock_guard lock(mutex_);
        return issued_++;
    }

    void complete(std::size_t slot, std::string line) {
        std::lock_guard lock(mutex_);
        ready_.emplace(slot, std::move(line));
        for (auto it = ready_.find(written_); it != ready_.end(); it = ready_.find(written_)) {
            std::fwrite(it->second.data(), 1, it->second.size(), stdout);
            std::fputc('\n', stdout);
            ready_.erase(it);
            ++written_;
        }
        std::fflush(stdout);
        if (written_ == issued_) drained_.notify_all();
    }

    void wait_all() {
        std::unique_lock lock(mutex_);
        drained_.wait(lock, [this] { return written_ == issued_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable drained_;
    std::map<std::size_t, std::string> ready_;
    std::size_t issued_ = 0;
    std::size_t written_ = 0;
};

std::string err_line(const std::string& message) { return "{\"err\":" + json::dump(json::Value(message)) + "}"; }

std::string answer_line(const Answer& answer) {
    return std::string(answer.ok ? "{\"ok\":" : "{\"err\":") + answer.json + "}";
}

// Lines of standard input, each at most a page message long: a longer line is
// read to its end and dropped, so it never takes more than the limit.
class LineReader {
public:
    enum class Got { line, too_long, end };

    explicit LineReader(int fd) : fd_(fd) {}

    Got next(std::string& line) {
        line.clear();
        bool too_long = false;
        for (;;) {
            if (at_ == filled_ && !fill()) {
                if (!partial_) return Got::end;
                partial_ = false;
                return finish(line, too_long);
            }
            const char* start = buffer_ + at_;
            const auto* newline = static_cast<const char*>(std::memchr(start, '\n', filled_ - at_));
            const std::size_t run = newline ? static_cast<std::size_t>(newline - start) : filled_ - at_;
            if (!too_long && line.size() + run > json::kPageMessageLimit) too_long = true;
            if (!too_long) line.append(start, run);
            at_ += run;
            partial_ = true;
            if (newline) {
                ++at_;
                partial_ = false;
                return finish(line, too_long);
            }
        }
    }

private:
    static Got finish(std::string& line, bool too_long) {
        if (!too_long) return Got::line;
        std::string().swap(line);  // give the memory back
        return Got::too_long;
    }

    bool fill() {
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
            if (n < 0 && errno == EINTR) continue;
            at_ = 0;
            filled_ = n > 0 ? static_cast<std::size_t>(n) : 0;
            return n > 0;
        }
    }

    int fd_;
    char buffer_[1 << 16];
    std::size_t at_ = 0;
    std::size_t filled_ = 0;
    bool partial_ = false;  // bytes of an unfinished line were taken
};

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// A text member that may be absent (then the fallback).
bool optional_text(const json::Value& line, const char* key, const char* fallback, std::string& out,
                   std::string& fault) {
    auto it = line.find(key);
    if (it == line.end()) {
        out = fallback;
        return true;
    }
    if (!it->is_string()) {
        fault = std::string("malformed input line: `") + key + "` must be a string";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

int run(const std::filesystem::path& data_dir) {
    OperationTable ops;
    StartupSteps steps;
    install_driver_operations(ops, steps);

    HeadlessApp app(data_dir);
    // Like the program's setup: no data directory, no start.
    if (auto dir = app.data_dir(); !dir) {
        std::fprintf(stderr, "varn-invoke: cannot use the data directory %s: %s\n",
                     util::path_to_utf8(data_dir).c_str(), dir.error().c_str());
        return 1;
    }
    if (auto prepared = prepare_driver_state(app.state()); !prepared) {
        std::fprintf(stderr, "varn-invoke: %s\n", prepared.error().c_str());
        return 1;
    }
    run_startup_steps(steps, app);

    auto dispatcher = std::make_shared<const Dispatcher>(std::make_shared<const OperationTable>(std::move(ops)));
    // No framework operations without windows: "plugin:" keys are not found.
    Router router(dispatcher, app);
    OrderedOutput output;

    LineReader reader(STDIN_FILENO);
    const json::ParseOptions options = json::page_message_options();
    std::string line;
    for (LineReader::Got got; (got = reader.next(line)) != LineReader::Got::end;) {
        if (got == LineReader::Got::too_long) {
            output.complete(output.reserve(), err_line(json::message_too_large_text()));
            continue;
        }
        if (blank(line)) continue;
        auto parsed = json::parse(line, options);
        if (!parsed) {
            output.complete(output.reserve(), err_line("malformed input line: " + parsed.error().text()));
            continue;
        }
        json::Value& input = *parsed;
        if (!input.is_object()) {
            output.complete(output.reserve(), err_line("malformed input line: expected a JSON object"));
            continue;
        }
        if (input.contains("wait_ms") && !input.contains("cmd")) {
            const json::Value& ms = input["wait_ms"];
            if (!ms.is_number_unsigned() && !(ms.is_number_integer() && ms.get<std::int64_t>() >= 0)) {
                output.complete(output.reserve(),
                                err_line("malformed input line: `wait_ms` must be a non-negative integer"));
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(ms.get<std::uint64_t>()));
            continue;
        }
        const std::size_t slot = output.reserve();
        auto cmd = input.find("cmd");
        if (cmd == input.end() || !cmd->is_string()) {
            output.complete(slot, err_line("malformed input line: `cmd` must be a string"));
            continue;
        }
        CommandCall call;
        call.name = cmd->get<std::string>();
        std::string fault;
        if (!optional_text(input, "window", "main", call.window, fault) ||
            !optional_text(input, "origin", "local", call.context, fault)) {
            output.complete(slot, err_line(fault));
            continue;
        }
        auto bytes = input.find("bytes");
        if (bytes != input.end() && !bytes->is_boolean()) {
            output.complete(slot, err_line("malformed input line: `bytes` must be a boolean"));
            continue;
        }
        auto given = input.find("args");
        json::Value args = given != input.end() ? std::move(*given) : json::Value::object();
        if (bytes != input.end() && bytes->get<bool>()) {
            call.payload = RawBytes{args.is_string() ? args.get<std::string>() : json::dump(args)};
        } else {
            call.payload = std::move(args);
        }
        call.responder = Responder([&output, slot](Answer answer) { output.complete(slot, answer_line(answer)); });
        router.route(std::move(call));
    }

    output.wait_all();
    run_exit_steps(steps, app);
    return 0;
}

// The arguments as UTF-8 text, whatever the system hands them over in.
int main_utf8(const std::vector<std::string>& args) {
    std::filesystem::path data_dir;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--data-dir" && i + 1 < args.size()) {
            data_dir = util::path_from_utf8(args[++i]);
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (data_dir.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    return run(data_dir);
}

}  // namespace

#ifdef _WIN32
// Windows hands narrow arguments over in the ANSI code page, which cannot
// name a folder such as "用户数据": the wide ones are the command line as given.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(varn::util::from_wide(argv[i]));
    return main_utf8(args);
}
#else
int main(int argc, char** argv) { return main_utf8(std::vector<std::string>(argv, argv + argc)); }
#endif
