#pragma once
// The file tools of the agent runtime: fs.list, fs.read, fs.write and
// file.open, one row each, over the operations they run (the module's own
// in the program; tests bring others).
#include "agent_runtime/tool_table.hpp"
#include "core/app.hpp"
#include "json/json.hpp"

#include <functional>
#include <string>

namespace varn::folder_access {

struct FileToolOps {
    // The canonical path when it lies inside a granted folder, else the refusal text.
    std::function<Result<std::string>(AppState&, const std::string& path)> authorize_path;
    // Where a write would land (canonical), else the refusal text.
    std::function<Result<std::string>(AppState&, const std::string& path)> resolve_write_target;
    // The DirectoryEntry objects {name, path, is_dir, size} as a JSON array.
    std::function<Result<json::Value>(AppState&, const std::string& path)> list_directory;
    std::function<Result<std::string>(AppState&, const std::string& path)> read_text_file;
    // `overwrite` only when the user approved this very call.
    std::function<Result<void>(AppState&, const std::string& path, const std::string& content, bool overwrite)>
        write_file_guarded;
    std::function<Result<void>(AppState&, const std::string& path)> open_local_file;
};

// This module's operations over the user's folder grants.
FileToolOps granted_file_ops();

void add_file_tools(agent_runtime::ToolTable& tools, FileToolOps ops);

}  // namespace varn::folder_access
