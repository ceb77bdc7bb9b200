// A program that starts one command as the desktop does, for the keeper
// tests: `keeper_probe DIR` runs `sh -c 'echo ran > DIR/ran'` in a job and
// prints "started", or "failed KIND TEXT" when the start failed. A copy of it
// placed in a folder of the test's own finds the keeper placed beside it.
#include "controlled_process/job.hpp"

#include <cstdio>
#include <string>

namespace cp = varn::controlled_process;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    auto child = cp::spawn_job_bounded(cp::SpawnRequest{"/bin/sh", {"-c", "echo ran > ran"}, dir});
    if (!child) {
        std::printf("failed %d %s\n", static_cast<int>(child.error().kind), child.error().text.c_str());
        return 0;
    }
    const auto status = child->wait();
    std::printf("started %d\n", status ? *status : -1);
    return 0;
}
