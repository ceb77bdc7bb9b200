#pragma once
// Runs tests/fakes/fake_wms.py as a child process on a free loopback port and
// drives it through its stdin/stdout control channel. Under Wine the fake
// runs on the Linux side, started by the launcher around the test program.
#include "json/json.hpp"
#include "support/launched_fake.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace varn::wms::testing {

class FakeWms {
public:
    FakeWms();
    FakeWms(const FakeWms&) = delete;
    FakeWms& operator=(const FakeWms&) = delete;

    int port() const { return port_; }
    std::string base_address() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // One control command; its answer.
    json::Value command(const json::Value& cmd);
    // Replies used once each, in order, before the simulation answers again.
    void script(const std::string& path, const json::Value& replies);
    void script_one(const std::string& path, const json::Value& reply) { script(path, json::Value::array({reply})); }
    // A reply used whenever nothing is scripted; null restores the simulation.
    void sticky(const std::string& path, const json::Value& reply);
    void set_state(const json::Value& state);
    json::Value state();
    // Every request seen: {path, headers (lower-case names), body}.
    std::vector<json::Value> requests();
    std::size_t count(const std::string& path);
    std::vector<json::Value> requests_to(const std::string& path);

private:
    varn::testing::LaunchedFake channel_;  // closing it ends the fake
    int port_ = 0;
    std::mutex mutex_;  // one command at a time on the control channel
};

// An envelope reply for the fake's scripts.
json::Value reply(int status, const json::Value& envelope);
json::Value ok_reply(const json::Value& data);

}  // namespace varn::wms::testing
