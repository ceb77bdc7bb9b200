// A 50 MiB cloud_request download and upload through the whole command path
// (request JSON text read, base64 decoded, sent, reply read, base64 encoded,
// written as JSON text) against the curl program moving the same bytes from
// the same loopback HTTPS server in the same run.
// Goals: time at most 2x curl's; peak memory the command adds at most 4x the
// body size.
#include "cloud/cloud_bridge.hpp"
#include "cloud/texts.hpp"
#include "json/json.hpp"
#include "memory.hpp"
#include "net/fake_server.hpp"
#include "util/base64.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBody = varn::cloud::kBodyLimit;  // 50 MiB
// Each run measures our download, our upload, then curl's two, so the four kinds alternate across
// the runs.
constexpr int kRuns = 3;

using varn::bench::reset_peak;
using varn::bench::status_kib;

struct Sample {
    double seconds;
    double peak_bytes;  // above the resident size before the call
};

template <typename F>
Sample measure(F&& f) {
    // The peak is read as VmHWM after the call and compared with VmRSS before it; both are in KiB,
    // so a rise from 100000 to 250000 KiB gives 153600000 bytes.
    reset_peak();
    long before = status_kib("VmRSS:");
    auto t0 = Clock::now();
    f();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    long peak = status_kib("VmHWM:");
    return {s, static_cast<double>(peak - before) * 1024.0};
}

// Times curl from spawn to exit, start-up included. The args are taken by value so their strings
// give the mutable char pointers that argv needs, ended by a null; posix_spawnp searches PATH and
// passes this process's environment.
double run_curl(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot run curl\n");
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A curl that cannot start or exits non-zero ends the bench, so no ratio is printed against a
    // failed baseline.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "curl failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
    using varn::testing::FakeServer;
    FakeServer server;
    const std::string origin = "https://localhost:" + std::to_string(server.https_port());
    const std::string cert = varn::testing::test_cert().cert;
    // Each route's script is marked to repeat, since it is asked once per run by cloud_request and
    // once by curl.
    server.script("/down", nlohmann::json::array({{{"body_size", kBody}, {"repeat", true}}}));
    server.script("/up", nlohmann::json::array({{{"status", 204}, {"repeat", true}}}));

    // Loopback only: no proxies, and the test certificate as the trust for host localhost, as
    // curl's --cacert gives it; one client serves every run.
    varn::net::HttpClientOptions options;
    options.proxies = {};
    options.trusted_cert_path = cert;
    options.trusted_host = "localhost";
    auto client = *varn::net::HttpClient::create(options);

    // The upload's request as the page sends it, and the same bytes on disk
    // for curl.
    const std::string bytes(kBody, 'v');
    // Built once, outside measure, so the body's base64 encoding is not timed and its text is
    // already resident before the call, which is why the upload's memory line says it is not
    // counted.
    const std::string upload_text =
        varn::json::dump({{"method", "PUT"}, {"path", "/up"}, {"bodyBase64", varn::util::base64_encode(bytes)}});
    const std::string file = varn::testing::test_cert().dir + "/upload.bin";
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string download_text = varn::json::dump({{"method", "GET"}, {"path", "/down"}});

    std::vector<Sample> down, up;
    std::vector<double> curl_down, curl_up;
    std::size_t reply_size = 0;
    for (int i = 0; i < kRuns; ++i) {
        down.push_back(measure([&] {
            auto request = varn::json::parse(download_text);
            // Parses the JSON text, turns it into a request and sends it, so the figure covers the
            // whole command path; the reply size kept is the last run's.
            auto reply = varn::cloud::cloud_request(*varn::cloud::cloud_request_from_json(*request), *client, origin);
            if (!reply) {
                std::fprintf(stderr, "download failed: %s\n", reply.error().c_str());
                std::exit(1);
            }
            reply_size = reply->size();
        }));
        up.push_back(measure([&] {
            auto request = varn::json::parse(upload_text);
            auto reply = varn::cloud::cloud_request(*varn::cloud::cloud_request_from_json(*request), *client, origin);
            if (!reply) {
                std::fprintf(stderr, "upload failed: %s\n", reply.error().c_str());
                std::exit(1);
            }
        }));
        curl_down.push_back(
            run_curl({"curl", "-sS", "--http1.1", "--cacert", cert, "-o", "/dev/null", origin + "/down"}));
        // An empty Expect header stops curl from waiting for a 100-continue answer before sending
        // the body.
        curl_up.push_back(run_curl({"curl", "-sS", "--http1.1", "--cacert", cert, "-o", "/dev/null", "-X", "PUT", "-H",
                                    "Expect:", "--data-binary", "@" + file, origin + "/up"}));
    }
    // Takes the minimum of one field through a pointer to member, each field apart, so the best
    // time and the best peak may come from different runs; seconds of 1.2, 0.9 and 1.0 give 0.9.
    auto best = [](const std::vector<Sample>& v, auto field) {
        double b = 1e18;
        for (const auto& s : v) b = std::min(b, s.*field);
        return b;
    };
    auto best_d = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };

    const double body = static_cast<double>(kBody);
    std::printf("body %zu bytes, reply JSON %zu bytes, best of %d runs\n", kBody, reply_size, kRuns);
    std::printf("download: cloud_request %.3f s, curl %.3f s\n", best(down, &Sample::seconds), best_d(curl_down));
    std::printf("upload:   cloud_request %.3f s, curl %.3f s\n", best(up, &Sample::seconds), best_d(curl_up));
    std::printf("download time ratio %.2f (goal <= 2)\n", best(down, &Sample::seconds) / best_d(curl_down));
    std::printf("upload time ratio %.2f (goal <= 2)\n", best(up, &Sample::seconds) / best_d(curl_up));
    // A peak of 153600000 bytes over the 52428800-byte body prints 2.93.
    std::printf("download peak memory ratio %.2f x body (goal <= 4)\n", best(down, &Sample::peak_bytes) / body);
    std::printf("upload peak memory ratio %.2f x body, request JSON text not counted (goal <= 4)\n",
                best(up, &Sample::peak_bytes) / body);
    return 0;
}
