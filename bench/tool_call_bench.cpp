// Agent tool calls as the program makes them (the program's own tool table
// over a windowless application, its ledger on tmpfs so the disk does not
// hide the tools' own work): shell.session calls on a running session, an
// approved shell.run of a program that ends at once, and app.launch of a
// granted 8 MiB program, against an fs.list of a small folder through the
// same command (the same two saves) and against one SHA-256 of the program.
//
//   tool_call_bench [rounds]   (run under tools/test-env.sh)
//
// Prints the median of each call and the ratios to its baseline.
#include "agent_runtime/commands.hpp"
#include "app/wiring.hpp"
#include "applications/grants.hpp"
#include "core/headless_app.hpp"
#include "folder_access/grants.hpp"
#include "util/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace varn;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kOwner = "owner@example";

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "tool_call_bench: %s\n", why.c_str());
    std::exit(1);
}

// Milliseconds `work` took.
double timed(const std::function<void()>& work) {
    const auto t0 = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class Bench {
public:
    explicit Bench(const fs::path& data) : app_(data), wiring_(wire_features()) {
        run_startup_steps(wiring_.steps, app_);
        (*folder_access::granted_folders(app_.state()).lock())->push_back(fs::canonical(data).string());
    }
    ~Bench() { run_exit_steps(wiring_.steps, app_); }

    void begin(const std::string& task) {
        if (!agent_runtime::agent_task_begin(task, "measure", kOwner, app_, app_.state())) die("begin " + task);
    }
    // The call's answer as the page gets it.
    std::string call(const std::string& task, const std::string& id, const std::string& name, json::Value input) {
        auto answer = agent_runtime::agent_execute_tool(agent_runtime::ToolCall{task, id, name, std::move(input)},
                                                        kOwner, app_, *wiring_.tools);
        if (!answer) die(name + " " + id + ": " + answer.error());
        return answer->text;
    }
    // Asked, approved, asked again: the time of the approved call; its
    // output in `output`.
    double approved(const std::string& task, const std::string& id, const std::string& name, const json::Value& input,
                    json::Value* output = nullptr) {
        if (call(task, id, name, input).find("APPROVAL_REQUIRED") == std::string::npos) die(name + " did not ask");
        if (!agent_runtime::agent_approval_decide(task, id, kOwner, true, app_, app_.state(), *wiring_.tools))
            die("approval of " + id);
        std::string answer;
        const double ms = timed([&] { answer = call(task, id, name, input); });
        auto result = json::parse(answer);
        if (!result || (*result)["success"] != true) die(name + ": " + answer);
        if (output) *output = (*result)["output"];
        return ms;
    }
    HeadlessApp& app() { return app_; }

private:
    HeadlessApp app_;
    Wiring wiring_;
};

// /bin/true padded to `bytes`: a program worth hashing that ends at once.
fs::path make_program(const fs::path& dir, std::size_t bytes) {
    const fs::path program = dir / "tool";
    fs::copy_file("/bin/true", program, fs::copy_options::overwrite_existing);
    std::ofstream(program, std::ios::binary | std::ios::app) << std::string(bytes - fs::file_size(program), 'x');
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
    char pattern[] = "/dev/shm/tool-call-bench-XXXXXX";
    if (!::mkdtemp(pattern)) die("no scratch folder on /dev/shm");
    const fs::path data = pattern;
    {
        Bench bench(data);
        fs::create_directory(data / "small");
        for (int i = 0; i < 5; ++i) std::ofstream(data / "small" / ("f" + std::to_string(i)));
        const fs::path program = make_program(data, 8u << 20);
        const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
        const std::string digest = *util::sha256_fd_hex(fd);
        ::close(fd);
        applications::Grant grant{"g1", "tool", program.string(), digest, false};
        if (!applications::save_app_grants(bench.app(), kOwner, {grant})) die("cannot save the grant");

        std::vector<double> list, read, write, run, launch, hash;
        const json::Value small{{"path", (data / "small").string()}};
        const json::Value app{{"appId", "g1"}};
        for (int r = 0; r < rounds; ++r) {
            // A task per round keeps the ledger the same size for every round.
            const std::string task = "t" + std::to_string(r);
            bench.begin(task);
            list.push_back(timed([&] { bench.call(task, "l", "fs.list", small); }));
            json::Value started;
            (void)bench.approved(
                task, "s", "shell.session",
                json::Value{
                    {"operation", "start"}, {"program", "/bin/cat"}, {"cwd", data.string()}, {"timeoutMs", 60000}},
                &started);
            const std::string id = started["sessionId"];
            read.push_back(timed([&] {
                bench.call(task, "r", "shell.session",
                           json::Value{{"operation", "read"}, {"sessionId", id}, {"waitMs", 0}});
            }));
            write.push_back(bench.approved(task, "w", "shell.session",
                                           json::Value{{"operation", "write"}, {"sessionId", id}, {"text", "x\n"}}));
            bench.call(task, "x", "shell.session", json::Value{{"operation", "stop"}, {"sessionId", id}});
            run.push_back(
                bench.approved(task, "c", "shell.run", json::Value{{"program", "/bin/true"}, {"cwd", data.string()}}));
            launch.push_back(bench.approved(task, "a", "app.launch", app));
            hash.push_back(timed([&] {
                const int f = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
                (void)util::sha256_fd_hex(f);
                ::close(f);
            }));
        }
        const double l = median(list), h = median(hash);
        std::printf("rounds %d\n", rounds);
        std::printf("fs.list (small folder)          %8.3f ms\n", l);
        std::printf("shell.session read              %8.3f ms\n", median(read));
        std::printf("shell.session write (approved)  %8.3f ms\n", median(write));
        std::printf("shell.run (approved, /bin/true) %8.3f ms\n", median(run));
        std::printf("app.launch (approved, 8 MiB)    %8.3f ms\n", median(launch));
        std::printf("sha256 of the program           %8.3f ms\n", h);
        std::printf("ratio session read / fs.list\t%.2f\n", median(read) / l);
        std::printf("ratio session write / fs.list\t%.2f\n", median(write) / l);
        std::printf("ratio shell.run / fs.list\t%.2f\n", median(run) / l);
        std::printf("ratio app.launch / one sha256\t%.2f\n", median(launch) / h);
    }
    fs::remove_all(data);
    return 0;
}
