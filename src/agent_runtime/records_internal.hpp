#pragma once
// Shared by the record forms (records.cpp), the ledger's text writer
// (ledger_writer.cpp) and its direct reader (ledger_reader.cpp); not part of
// the module's interface.
#include "agent_runtime/records.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace varn::util {
class StateFileStream;
}

namespace varn::agent_runtime {

// The ledger read from a file as far as its reading gets (the file's bytes
// are read in steps as the reader needs them): a damaged file costs what was
// read of it before the damage, not its size.
std::expected<NativeTaskStore, std::string> native_task_store_from_stream(util::StateFileStream& file);

// One task as the ledger writes it ("id":{...}), with its large tool outputs
// left out of `text`: each is written from where it already lies, before
// the byte at `at`. A save joins the images of all tasks, so it copies and
// escapes only what changed since the last one.
struct TaskImage {
    struct Hole {
        std::size_t at;
        StoredJson output;
    };
    std::string text;
    std::vector<Hole> holes;
    std::size_t bytes = 0;  // text and outputs
};

// Outputs from this size on are left out of the image's text.
inline constexpr std::size_t kImageHoleBytes = 4096;

void task_to_image(TaskImage& out, const std::string& id, const NativeTask& task);

}  // namespace varn::agent_runtime

namespace varn::agent_runtime::detail {

// The tree readers of the records that only the ledger holds. The direct
// reader falls back on them for a record written as an array.
std::expected<SavedCall, std::string> saved_call_from_json(const json::Value& v);
// The task's status is given as the text read (the ledger reader judges it,
// with its position), and left at its default in the record.
std::expected<NativeTask, std::string> task_from_json(const json::Value& v, std::string& status);

}  // namespace varn::agent_runtime::detail
