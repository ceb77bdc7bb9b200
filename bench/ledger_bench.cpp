// Task ledger: the cost of a save through the program's commit (serialise +
// durable write) against a baseline that takes the same durable steps on the
// same bytes without serialising, for 10, 1,000 and 10,000 tasks, in the same
// run; and the rate of tool-call admissions with 10,000 tasks in the map.
#include "agent_runtime/admission.hpp"
#include "agent_runtime/ledger.hpp"
#include "agent_runtime/policy.hpp"
#include "agent_runtime/records.hpp"
#include "support/files.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace varn::agent_runtime;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

template <typename F>
double seconds(F&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

template <typename F>
double median_seconds(int runs, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) times.push_back(seconds(f));
    return median(std::move(times));
}

NativeTaskStore make_store(int tasks) {
    NativeTaskStore store;
    for (int i = 0; i < tasks; ++i) {
        const std::string id = "task-" + std::to_string(i);
        NativeTask t{id,
                     "整理报告并写入摘要 " + std::to_string(i),
                     "owner@example",
                     varn::agent_runtime::TaskStatus::running,
                     "c2",
                     {},
                     std::nullopt,
                     1700000000000ull + i};
        for (int c = 0; c < 3; ++c) {
            SavedCall call;
            call.request = ToolCall{
                id, "c" + std::to_string(c), "fs.read",
                varn::json::Value{{"path", "/home/user/docs/report-" + std::to_string(i) + ".md"}, {"ratio", i / 7.0}}};
            call.decision = c == 1 ? std::optional<bool>(true) : std::nullopt;
            call.result = new_tool_result(call.request);
            call.result->success = true;
            call.result->output = varn::json::Value{{"content", std::string(200, 'x')}};
            t.calls[call.request.callId] = call;
        }
        store[id] = std::move(t);
    }
    return store;
}

}  // namespace

int main() {
    const varn::testing::TempDir scratch("varn-ledger-bench");
    const fs::path& dir = scratch.path();
    const fs::path ledger = dir / std::string(kLedgerFileName);

    for (int tasks : {10, 1000, 10000}) {
        const NativeTaskStore store = make_store(tasks);
        const std::size_t size = native_task_store_to_json_text(store).size();
        const int runs = tasks >= 10000 ? 15 : 41;
        // The program's saves keep each task's text between saves. The
        // baseline: the durable steps alone on the same bytes -- a save of
        // a map whose texts are all kept and none changed, so nothing is
        // serialised. Against it, the first save after a start (every text
        // made afresh, in parts on several threads for a large map) and a
        // save after one change. Interleaved, so all see the same page
        // cache, disk and machine load.
        NativeTaskStore kept = store;
        if (!commit_native_task_store_at(ledger, kept, {})) std::abort();  // warm up: previous copy in place
        std::vector<double> baseline_times, save_times, change_times;
        for (int i = 0; i < runs; ++i) {
            NativeTaskStore fresh = store;  // a copy keeps no texts
            baseline_times.push_back(seconds([&] {
                if (!commit_native_task_store_at(ledger, kept, {})) std::abort();
            }));
            save_times.push_back(seconds([&] {
                if (!commit_native_task_store_at(ledger, fresh, {})) std::abort();
            }));
            change_times.push_back(seconds([&] {
                if (!commit_native_task_store_at(ledger, kept, "task-" + std::to_string(i % tasks))) std::abort();
            }));
        }
        const double baseline = median(baseline_times);
        const double save = median(save_times);
        std::string buffer;
        const double serialise = median_seconds(runs, [&] {
            buffer.clear();
            native_task_store_to_json_text(buffer, store);
        });
        std::printf(
            "save %5d tasks (%8zu bytes): %8.3f ms, durable steps alone %8.3f ms, writer on one thread %8.3f ms"
            "\tratio %.2f (goal <= 1.5)\n",
            tasks, size, save * 1e3, baseline * 1e3, serialise * 1e3, save / baseline);
        std::printf("  kept texts: after one change %8.3f ms (%.2fx the durable steps)\n", median(change_times) * 1e3,
                    median(change_times) / baseline);
    }

    // A start that finds 1.9 GiB of zeros under the ledger's name (a damaged
    // disk, a copy gone wrong) beside a good previous copy, against an
    // ordinary start from that copy's content under the ledger's name, in
    // the same run. The zeros are a sparse file: making one costs nothing.
    {
        const fs::path previous = dir / (std::string(kLedgerFileName) + ".previous");
        NativeTaskStore good = make_store(1000);
        if (!commit_native_task_store_at(ledger, good, {})) std::abort();
        fs::copy_file(ledger, previous, fs::copy_options::overwrite_existing);
        std::vector<double> damaged_times, ordinary_times;
        for (int i = 0; i < 15; ++i) {
            fs::copy_file(previous, ledger, fs::copy_options::overwrite_existing);
            ordinary_times.push_back(seconds([&] {
                if (read_native_task_store(ledger).size() != 1000) std::abort();
            }));
            fs::remove(ledger);
            { std::ofstream zeros(ledger, std::ios::binary); }
            fs::resize_file(ledger, std::uintmax_t{1900} << 20);
            damaged_times.push_back(seconds([&] {
                if (read_native_task_store(ledger).size() != 1000) std::abort();
            }));
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename().string().find(".corrupt-") != std::string::npos) fs::remove(e.path());
        }
        const double damaged = median(damaged_times), ordinary = median(ordinary_times);
        std::printf("start beside 1.9 GiB of zeros: %8.3f ms, ordinary start %8.3f ms\tratio %.2f (goal <= 1.5)\n",
                    damaged * 1e3, ordinary * 1e3, damaged / ordinary);
    }

    // Admissions: the lock, the task lookup and admission itself, with a new
    // callId each time so every admission records a call.
    NativeTaskStore store = make_store(10000);
    std::mutex lock;
    const int n = 200000;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        const std::string id = "task-" + std::to_string(i % 10000);
        ToolCall call{id, "a" + std::to_string(i), "fs.read", varn::json::Value{{"path", "/tmp/x.md"}}};
        std::lock_guard g(lock);
        auto it = store.find(id);
        Admission a = admit_tool_call(it->second, call, "owner@example", Verdict::allow());
        if (!std::holds_alternative<GoAhead>(a)) std::abort();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("admissions with 10000 tasks: %.0f per second (in memory, without the save)\n", n / seconds);
    return 0;
}
