#pragma once
// The file tools' input records, read strictly before anything is decided
// (only the record's keys, or an array in declaration order); the paths are
// judged by the grants.
#include "json/json.hpp"
#include "util/result.hpp"

#include <string>

namespace varn::folder_access {

// fs.list, fs.read, file.open
struct PathInput {
    std::string path;
};

// fs.write
struct WriteInput {
    std::string path;
    std::string content;
};

Result<PathInput> path_input_from_json(const json::Value& v);
Result<WriteInput> write_input_from_json(const json::Value& v);

}  // namespace varn::folder_access
