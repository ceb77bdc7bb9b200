#pragma once
// The one way the application tools reach windows and controls: a fixed
// accessibility script, built into the program, written to the data
// directory and run as a controlled process with a Base64 JSON request on
// its standard input. It
// answers one line of JSON and checks the grant, the executable and the
// process once more itself, immediately before it reads or acts.
#include "controlled_process/runner.hpp"
#include "core/app.hpp"
#include "json/json.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace varn::applications {

// The script's full text (Linux: Python over AT-SPI).
std::string_view automation_script_text();

// The accepted reply object, or a message.
Result<json::Value> run_app_automation_script(App& app, const std::string& owner, json::Value request,
                                              const controlled_process::StopCheck& is_stopped);

// What a finished run means: the reply object, or the message to answer.
Result<json::Value> read_automation_reply(const controlled_process::ProcessOutcome& outcome);

// How the tools run the script; tests put a stand-in here.
using AutomationRunner = std::function<Result<json::Value>(App& app, const std::string& owner, json::Value request,
                                                           const controlled_process::StopCheck& is_stopped)>;

}  // namespace varn::applications
