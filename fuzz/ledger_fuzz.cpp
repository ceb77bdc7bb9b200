// The ledger's direct reader against the JSON layer, on arbitrary bytes. The
// direct reader never accepts text that the JSON layer refuses under the
// ledger's own rules (its depth limit, a key repeated inside a record
// refused); and what it accepts writes back to text that reads to the same
// map and writes identically.
// fuzz-sources: src/agent_runtime/ledger_reader.cpp src/agent_runtime/ledger_writer.cpp src/agent_runtime/records.cpp
// fuzz-sources: src/util/state_file.cpp src/util/path_text.cpp src/util/path_text_linux.cpp
#include "agent_runtime/records.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace varn;

// The ledger's rule for repeated keys: refused inside the record objects
// (task, call, request, result), the later member winning elsewhere.
bool refuse_ledger_duplicate(json::ObjectPath path, std::string_view) {
    if (path.size() == 1) return true;
    if (path.size() < 3 || path[1] != "calls") return false;
    if (path.size() == 3) return true;
    if (path.size() == 4) return path[3] == "request" || path[3] == "result";
    return false;
}

// The map in value form, task by task, to compare two reads.
json::Value as_value(const agent_runtime::NativeTaskStore& store) {
    json::Value out = json::Value::object();
    for (const auto& [id, task] : store) out[id] = agent_runtime::task_to_json(task);
    return out;
}

[[noreturn]] void fault(const char* what, const std::string& detail) {
    std::fprintf(stderr, "ledger_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto store = agent_runtime::native_task_store_from_json_text(text);
    if (!store) return 0;

    json::ParseOptions rules;
    rules.max_depth = agent_runtime::kLedgerDepthLimit;
    rules.refuse_duplicate = refuse_ledger_duplicate;
    if (auto tree = json::parse(text, rules); !tree)
        fault("the direct reader took text the JSON layer refuses", tree.error().text());

    const std::string written = agent_runtime::native_task_store_to_json_text(*store);
    auto again = agent_runtime::native_task_store_from_json_text(written);
    if (!again) fault("what the reader took does not read back once written", again.error() + "\n" + written);
    if (!json::equal(as_value(*store), as_value(*again))) fault("the written map reads to another map", written);
    if (agent_runtime::native_task_store_to_json_text(*again) != written)
        fault("the map read back writes differently", written);
    return 0;
}
