/*
 * Starts the fake WMS script on port 0 in control mode, then trades one JSON command per line with
 * it. Every helper goes through command, whose mutex keeps each write paired with its own answer
 * line across threads, and which turns an answer holding an error field into an exception.
 */
#include "wms/fake_wms_process.hpp"

#include <stdexcept>

namespace varn::wms::testing {

FakeWms::FakeWms() : channel_("fake_wms.py", {"--port", "0", "--control"}) {
    const std::string first = channel_.read_line();
    // Any first line not starting with "port " throws; "port 41234" yields 41234, read from the
    // text after those five characters.
    if (first.rfind("port ", 0) != 0) throw std::runtime_error("fake WMS said: " + first);
    port_ = std::stoi(first.substr(5));
}

json::Value FakeWms::command(const json::Value& cmd) {
    std::lock_guard guard(mutex_);
    channel_.write_line(cmd.dump());
    auto answer = json::Value::parse(channel_.read_line());
    if (answer.is_object() && answer.contains("error"))
        throw std::runtime_error("fake WMS refused a command: " + answer["error"].get<std::string>());
    return answer;
}

void FakeWms::script(const std::string& path, const json::Value& replies) {
    command({{"cmd", "script"}, {"path", path}, {"replies", replies}});
}

void FakeWms::sticky(const std::string& path, const json::Value& reply) {
    command({{"cmd", "sticky"}, {"path", path}, {"reply", reply}});
}

void FakeWms::set_state(const json::Value& state) { command({{"cmd", "set"}, {"state", state}}); }

json::Value FakeWms::state() { return command({{"cmd", "state"}}); }

std::vector<json::Value> FakeWms::requests() {
    auto answer = command({{"cmd", "log"}});
    return answer["requests"].get<std::vector<json::Value>>();
}

// Fetches the whole log anew on each call and keeps only the entries whose path matches exactly.
std::vector<json::Value> FakeWms::requests_to(const std::string& path) {
    std::vector<json::Value> out;
    for (auto& r : requests())
        if (r["path"] == path) out.push_back(r);
    return out;
}

std::size_t FakeWms::count(const std::string& path) { return requests_to(path).size(); }

json::Value reply(int status, const json::Value& envelope) { return {{"status", status}, {"json", envelope}}; }

json::Value ok_reply(const json::Value& data) { return reply(200, {{"ok", true}, {"data", data}}); }

}  // namespace varn::wms::testing
