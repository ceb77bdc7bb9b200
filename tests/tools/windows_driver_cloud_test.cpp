// The cloud road of varn-invoke.exe under Wine, over WinHTTP, against the
// fake VARN service (run on the Linux side by the launcher around this
// program): the same script and the same answers as the Linux driver's, and
// a service showing another certificate than the one built in is refused.
#include "controlled_process/job.hpp"
#include "tools/cloud_driver_cases.hpp"
#include "support/wait.hpp"
#include "tools/fake_service.hpp"
#include "windows/wide_files.hpp"

#include <gtest/gtest.h>

#include <io.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varn {
namespace {

namespace cp = controlled_process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::FakeService;

struct DriverRun {
    int exit_code = -1;
    std::vector<std::string> lines;
};

class DriverCloudTest : public ::testing::Test {
protected:
    // The driver, with the origin named, fed the script, to its end.
    DriverRun run(const std::string& origin, const std::string& script) {
        cp::SpawnRequest request;
        request.program = VARN_INVOKE;
        request.args = {"--data-dir", testing::utf8(tmp.path() / L"用户数据")};
        request.pipe_stdin = true;
        request.env = cp::child_environment();
        request.env.emplace_back("VARN_SERVICE_ORIGIN", origin);
        auto child = cp::spawn_job_bounded(request);
        if (!child) throw std::runtime_error(child.error().text);
        const int in = child->take_stdin();
        const bool written =
            ::_write(in, script.data(), static_cast<unsigned>(script.size())) == static_cast<int>(script.size());
        ::_close(in);
        EXPECT_TRUE(written);
        cp::OutputCapture output;
        DriverRun r;
        // Each request is answered within the client's time-outs; the driver
        // ends once its input has and every answer is out.
        const bool ended = varn::test::wait_for(
            [&] {
                EXPECT_TRUE(cp::drain_pipe(output, child->stdout_fd()));
                auto status = child->try_wait();
                if (status && *status) r.exit_code = **status;
                return status && *status;
            },
            120s);
        if (!ended) {
            ADD_FAILURE() << "the driver did not end within 120 s; it wrote: " << output.kept;
            return r;
        }
        EXPECT_TRUE(cp::drain_pipe(output, child->stdout_fd()));
        std::istringstream lines(output.kept);
        for (std::string line; std::getline(lines, line);) r.lines.push_back(line);
        return r;
    }

    testing::TempDir tmp{"varn-wide"};
};

TEST_F(DriverCloudTest, CloudCommandsReachTheServiceThroughWinHttp) {
    FakeService service;
    ASSERT_GT(service.port(), 0) << "the fake service did not start";
    DriverRun r = run(service.origin(), cloud_driver::script(service.port()));
    EXPECT_EQ(r.exit_code, 0);
    cloud_driver::expect_answers(r.lines, service.origin());
}

TEST_F(DriverCloudTest, AServiceWithAnotherCertificateIsRefused) {
    FakeService impostor("other");
    ASSERT_GT(impostor.port(), 0) << "the fake service did not start";
    DriverRun r = run(impostor.origin(), cloud_driver::kOneRequest);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.lines, std::vector<std::string>{cloud_driver::send_failure(impostor.origin())});
}

}  // namespace
}  // namespace varn
