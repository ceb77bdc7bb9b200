// Reading a page message as the bridge does against plain nlohmann::json on
// the same bytes, in the same run, each in a process of its own so one
// reading's freed memory cannot hide the next one's peak.
//  - the largest legitimate message: a 50 MB upload as base64 in its call
//    (about 70 MB); goal: peak memory, the text included, at most 4x the
//    text;
//  - a dense message of empty objects: the bridge refuses it once the
//    value's estimated memory passes 8x the text, where plain reading goes
//    on to about 35x.
#include "framework/page_interface.hpp"
#include "json/json.hpp"
#include "memory.hpp"
#include "util/base64.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

using varn::bench::reset_peak;
using varn::bench::status_kib;

struct Sample {
    double seconds = 0;
    double added_bytes = 0;  // peak resident size above the size before the reading
    bool accepted = false;
};

// Runs `reading` in a child process; the child reports through a pipe.
Sample measure(const std::function<bool()>& reading) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        reset_peak();
        const long before = status_kib("VmRSS:");
        const auto t0 = Clock::now();
        Sample s;
        s.accepted = reading();
        s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        s.added_bytes = static_cast<double>(status_kib("VmHWM:") - before) * 1024.0;
        (void)!write(fds[1], &s, sizeof s);
        _exit(0);
    }
    close(fds[1]);
    Sample s;
    if (::read(fds[0], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) s = {};
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return s;
}

}  // namespace

int main() {
    std::mt19937_64 rng(7);
    std::string upload(52'428'800, '\0');
    for (auto& c : upload) c = static_cast<char>(rng());
    const std::string large = R"({"k":"0123456789abcdef","c":"cloud_request","a":{"request":{"method":"POST",)"
                              R"("path":"/api/files","headers":{"content-type":"application/octet-stream"},)"
                              R"("bodyBase64":")" +
                              varn::util::base64_encode(upload) + "\"}}}";
    std::string().swap(upload);
    std::string dense = R"({"k":"0123456789abcdef","c":"agent_task_end","a":{"result":[{})";
    while (dense.size() < 16 * 1024 * 1024) dense += ",{}";
    dense += "]}}";

    struct Row {
        const char* what;
        const std::string* text;
    } rows[] = {{"upload", &large}, {"dense", &dense}};
    std::printf("%-8s %9s %-10s %9s %10s %9s\n", "message", "MiB", "reader", "seconds", "peak/text", "result");
    double upload_peak = 0, upload_plain = 0, dense_peak = 0, dense_plain = 0;
    for (const Row& row : rows) {
        const std::string& text = *row.text;
        const double size = static_cast<double>(text.size());
        const Sample plain = measure([&] { return !nlohmann::json::parse(text).is_discarded(); });
        const Sample strict = measure([&] { return varn::framework::parse_page_message(text).has_value(); });
        for (const auto& [name, s] : {std::pair{"nlohmann", plain}, std::pair{"bridge", strict}}) {
            // The text itself is part of what reading it holds.
            std::printf("%-8s %9.1f %-10s %9.3f %10.2f %9s\n", row.what, size / 1048576.0, name, s.seconds,
                        (size + s.added_bytes) / size, s.accepted ? "read" : "refused");
        }
        if (row.text == &large) {
            upload_peak = (size + strict.added_bytes) / size;
            upload_plain = (size + plain.added_bytes) / size;
        } else {
            dense_peak = (size + strict.added_bytes) / size;
            dense_plain = (size + plain.added_bytes) / size;
        }
    }
    std::printf("upload peak/size %.2f (goal <= 4.00), ratio against nlohmann %.2f\n", upload_peak,
                upload_peak / upload_plain);
    std::printf(
        "dense refused at peak/size %.2f (value estimate bounded at %zu per text byte), ratio against "
        "nlohmann %.2f\n",
        dense_peak, varn::json::kPageMemoryPerTextByte, dense_peak / dense_plain);
    return 0;
}
