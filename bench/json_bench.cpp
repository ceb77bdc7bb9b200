// Reading and writing a 50 MiB document through the strict JSON layer against
// plain nlohmann::json on the same bytes, in the same run.
#include "json/json.hpp"
#include "util/base64.hpp"

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Runs f `runs` times and returns the fastest wall time in seconds, so a run slowed by other load
// on the machine does not set the result.
template <typename F>
double best_seconds(int runs, F&& f) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

std::string make_document() {
    // A fixed seed, so every run builds the same bytes.
    std::mt19937_64 rng(42);
    // 36 MiB of random bytes grows by 4/3 in base64 to 48 MiB, which with the entries brings the
    // text near 50 MiB.
    std::string blob(36 * 1024 * 1024, '\0');
    for (auto& c : blob) c = static_cast<char>(rng());
    nlohmann::json doc;
    doc["bodyBase64"] = varn::util::base64_encode(blob);
    nlohmann::json entries = nlohmann::json::object();
    for (int i = 0; i < 10'000; ++i) {
        // Each entry holds an integer, a double, a non-ASCII string, a bool and an array with a
        // null, so both parsers meet every kind of value.
        entries["task-" + std::to_string(i)] = {{"id", i},
                                                {"ratio", i / 7.0},
                                                {"goal", "读取报告 " + std::to_string(i)},
                                                {"done", i % 2 == 0},
                                                {"tags", {"a", "b", nullptr}}};
    }
    doc["entries"] = std::move(entries);
    return doc.dump();
}

}  // namespace

int main() {
    const std::string text = make_document();
    std::printf("document: %.1f MiB\n", text.size() / 1048576.0);

    std::size_t sink = 0;
    const double plain_read = best_seconds(3, [&] { sink += nlohmann::json::parse(text).size(); });
    const double strict_read = best_seconds(3, [&] { sink += varn::json::parse(text)->size(); });
    // Parsed once, outside the timing, so both writers serialise the same value.
    const auto value = *varn::json::parse(text);
    const double plain_write = best_seconds(3, [&] { sink += value.dump().size(); });
    const double strict_write = best_seconds(3, [&] { sink += varn::json::dump(value).size(); });

    std::printf("%-8s %12s %12s %8s\n", "", "nlohmann s", "strict s", "ratio");
    std::printf("%-8s %12.3f %12.3f %8.2f\n", "read", plain_read, strict_read, strict_read / plain_read);
    std::printf("%-8s %12.3f %12.3f %8.2f\n", "write", plain_write, strict_write, strict_write / plain_write);
    // Summing the times weights read and write by how long each takes.
    const double ratio = (strict_read + strict_write) / (plain_read + plain_write);
    // The suffix depends on sink, so the timed calls' results are used and cannot be dropped as
    // dead work.
    std::printf("json read+write ratio %.2f (goal <= 1.30)%s\n", ratio, sink ? "" : " ");
    return 0;
}
