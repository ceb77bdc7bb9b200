// Start-up load of a large task ledger (about 200 MB of folder listings, the
// shape that grows a real ledger fastest) against two baselines in the same
// run: reading the file alone, and reading it plus a plain nlohmann parse.
// Each load runs in a fresh process, so its peak memory is its own.
//   ledger_load_bench [--mb N]
#include "agent_runtime/ledger.hpp"
#include "agent_runtime/records.hpp"
#include "support/files.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace varn::agent_runtime;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every task's single call lists this many entries, so the ledger's size grows in steps of one
// whole listing; the summary line prints it too.
constexpr int kEntriesPerCall = 200000;

// One fs.list output of kEntriesPerCall entries, in the ledger's compact form.
std::string listing(int call) {
    std::string out = "[";
    char entry[256];
    for (int i = 0; i < kEntriesPerCall; ++i) {
        // Every 17th entry (i = 0, 17, 34, ...) is a directory, and size is i*37 mod 100000, so i
        // = 3 gives 111; a comma goes before every entry but the first.
        const int n = std::snprintf(entry, sizeof entry,
                                    "%s{\"is_dir\":%s,\"name\":\"report-%02d-%06d.txt\",\"path\":"
                                    "\"/home/user/archive/2024/projects/quarterly/report-%02d-%06d.txt\",\"size\":%d}",
                                    i ? "," : "", i % 17 == 0 ? "true" : "false", call, i, call, i, i * 37 % 100000);
        // Only the n bytes snprintf reports are appended, so the buffer's terminating NUL never
        // enters the listing.
        out.append(entry, static_cast<std::size_t>(n));
    }
    out += ']';
    return out;
}

// A ledger of about `mb` megabytes: tasks of one fs.list call each.
void write_ledger(const fs::path& file, std::size_t mb) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << '{';
    std::size_t size = 1;
    // The loop stops once the running byte count reaches mb million bytes, so the file overshoots
    // by less than one task; mb of 0 writes just "{}", a ledger of no tasks.
    for (int t = 0; size < mb * 1000000; ++t) {
        const std::string id = "task-" + std::to_string(t);
        // Each task holds one finished call, c0, whose result output is the listing; a comma goes
        // before every task but the first.
        std::string task =
            (t ? "," : "") + ("\"" + id + "\":{\"id\":\"" + id +
                              "\",\"goal\":\"list the archive\",\"owner\":\"owner@example\","
                              "\"status\":\"running\",\"currentStep\":\"c0\",\"calls\":{\"c0\":{"
                              "\"request\":{\"taskId\":\"" +
                              id +
                              "\",\"callId\":\"c0\",\"name\":\"fs.list\",\"input\":{\"path\":"
                              "\"/home/user/archive\"}},\"decision\":null,\"running\":false,"
                              "\"result\":{\"taskId\":\"" +
                              id + "\",\"callId\":\"c0\",\"name\":\"fs.list\",\"success\":true,\"output\":");
        task += listing(t);
        task +=
            ",\"error\":null,\"path\":\"/home/user/archive\",\"exitCode\":null,\"metadata\":{}}}},"
            "\"result\":null,\"updatedAt\":1700000000000}";
        out << task;
        // The count starts at 1 for the opening brace and adds each task's exact length, so it
        // tracks the file's size.
        size += task.size();
    }
    out << '}';
}

// The same whole-file read the load does, without its checks.
std::string read_all(const fs::path& file) {
    // The string is sized to the file first, so one fread must fill it; a failed open or a short
    // read exits with 1, which measure then reports as a failed load.
    std::string out(fs::file_size(file), '\0');
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f || std::fread(out.data(), 1, out.size(), f) != out.size()) std::exit(1);
    std::fclose(f);
    return out;
}

// The child's side: one kind of load; prints its seconds and a check value.
int child(const std::string& kind, const fs::path& file) {
    const auto t0 = Clock::now();
    std::size_t check = 0;
    // Any kind other than "read" or "nlohmann" runs the ledger load. The check value is the byte
    // count for a read, the top-level member count (one per task) for nlohmann, and the store's
    // size for the load.
    if (kind == "read") {
        check = read_all(file).size();
    } else if (kind == "nlohmann") {
        const std::string text = read_all(file);
        check = nlohmann::json::parse(text).size();
    } else {
        check = read_native_task_store(file).size();
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // measure reads exactly this one line back as "seconds check".
    std::printf("%.6f %zu\n", s, check);
    return 0;
}

struct Run {
    double seconds = 0;
    double peak_mb = 0;
    std::size_t check = 0;
};

Run measure(const char* self, const char* kind, const fs::path& file) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    const pid_t pid = ::fork();
    // The child's stdout becomes the pipe, and the process re-executes this binary in child mode,
    // so the new image's peak memory is the load's alone; a failed exec exits with 127, which
    // counts as a failed load.
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::execl(self, self, "--child", kind, file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    char buf[128] = {};
    // One read of at most 127 bytes is enough for the child's single short line, and the zeroed
    // buffer keeps it terminated.
    const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    int status = 0;
    // wait4 returns this child's own resource usage; on Linux ru_maxrss is in KiB, so dividing by
    // 1024 gives MiB.
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    Run r;
    // No output or an abnormal exit stops the whole benchmark rather than printing partial
    // numbers.
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s load failed\n", kind);
        std::exit(1);
    }
    std::sscanf(buf, "%lf %zu", &r.seconds, &r.check);
    r.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    // This argument layout matches the execl call in measure.
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3]);
    std::size_t mb = 200;
    // atoi turns text that is not a number into 0.
    if (argc == 3 && std::strcmp(argv[1], "--mb") == 0) mb = static_cast<std::size_t>(std::atoi(argv[2]));

    const varn::testing::TempDir scratch("varn-ledger-load-bench");
    const fs::path& dir = scratch.path();
    const fs::path ledger = dir / std::string(kLedgerFileName);
    write_ledger(ledger, mb);
    const double file_mb = static_cast<double>(fs::file_size(ledger)) / (1024.0 * 1024.0);
    // The children run this same binary through this path.
    const char* self = "/proc/self/exe";

    const Run read = measure(self, "read", ledger);
    const Run plain = measure(self, "nlohmann", ledger);
    const Run load = measure(self, "ledger", ledger);
    // Both counts are the number of tasks at the top level, so a mismatch means the load dropped
    // or added tasks.
    if (load.check != plain.check) {
        std::fprintf(stderr, "the load gave %zu tasks, the plain parse %zu\n", load.check, plain.check);
        return 1;
    }
    std::printf("ledger of %.0f MiB, %zu tasks of %d listed entries\n", file_mb, load.check, kEntriesPerCall);
    std::printf("  read the file alone:          %6.2f s, peak %7.0f MiB\n", read.seconds, read.peak_mb);
    std::printf("  read + plain nlohmann parse:  %6.2f s, peak %7.0f MiB\n", plain.seconds, plain.peak_mb);
    std::printf("  start-up load of the ledger:  %6.2f s, peak %7.0f MiB\n", load.seconds, load.peak_mb);
    // Peak memory is divided by the file's size in MiB, so a 200 MiB file loaded at a 500 MiB peak
    // gives 2.50x.
    std::printf(
        "load %.0f MiB ledger: %.2f s (goal <= 2), peak %.2fx the file (goal <= 3)"
        "\tratio %.2f of the plain parse's time, %.2f of its memory\n",
        file_mb, load.seconds, load.peak_mb / file_mb, load.seconds / plain.seconds, load.peak_mb / plain.peak_mb);
    return 0;
}
