#pragma once
// The operations behind the 32 page commands. The dispatcher reads a call's
// arguments and calls the operation of the same name; each subsystem installs
// its operations here at start-up. An operation that is not installed answers
// kNotAvailable, never a made-up success.
#include "core/app.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varn {

inline constexpr const char* kNotAvailable = "not available yet";

// A reply that the operation has already written as compact JSON text:
// records in their field order (ToolResult, CloudResponse, CaptureLayout,
// directory entries).
struct JsonText {
    std::string text;
};

// The calling window's label, as the framework knows it from the web view.
using WindowLabel = std::string;

template <typename R, typename... A>
using Op = std::function<R(A...)>;

using FolderList = std::vector<std::string>;

struct Operations {
    // Windows and desktop.
    Op<Done, App&> show_main;
    Op<Done, App&> show_zorlet;
    Op<Done, App&> hide_zorlet;
    Op<Done, std::string /*url*/> open_external;
    Op<Done, App&> start_capture_overlay;
    Op<Result<std::string>, App&> capture_primary_screen;
    Op<Done, std::string /*dataUrl*/> preview_screenshot;
    Op<Result<JsonText>, App&> get_capture_layout;  // task
    Op<Done, std::string /*dataUrl*/> copy_image_to_clipboard;
    Op<Done, App&, std::string /*dataUrl*/> complete_capture;
    Op<Done, App&> cancel_capture;

    // Folder grants and guarded files.
    Op<Result<FolderList>, AppState&> list_grants;
    // Answers through `done` (the picker never blocks the main loop): the
    // canonical text of the chosen folder, or null (nothing) when the user cancels.
    Op<void, App&, AppState&, std::function<void(Result<std::optional<std::string>>)> /*done*/> choose_folder;
    Op<Done, std::string /*path*/, App&, AppState&> revoke_folder;
    Op<Result<JsonText>, std::string /*path*/, AppState&> list_directory;
    Op<Result<std::string>, std::string /*path*/, AppState&> read_text_file;
    Op<Done, std::string /*path*/, std::string /*content*/, AppState&> write_text_file;
    Op<Done, std::string /*path*/, AppState&> open_local_file;

    // Application grants.
    Op<Result<json::Value>, std::string /*owner*/, WindowLabel, App&> list_app_grants;
    Op<Result<json::Value>, std::string /*owner*/, WindowLabel, App&> choose_application;  // task
    Op<Done, std::string /*owner*/, std::string /*id*/, WindowLabel, App&, AppState&> revoke_application;

    // Agent runtime.
    Op<Result<json::Value>, WindowLabel, App&> agent_device_info;
    Op<Result<json::Value>, std::string /*id*/, std::string /*goal*/, std::string /*owner*/, WindowLabel, App&, AppState&>
        agent_task_begin;
    Op<Done, std::string /*id*/, std::string /*owner*/, std::string /*status*/, std::optional<json::Value> /*result*/,
       WindowLabel, App&, AppState&>
        agent_task_end;
    Op<Result<json::Value>, std::string /*owner*/, WindowLabel, AppState&> agent_task_snapshot;
    Op<Done, std::string /*taskId*/, std::string /*callId*/, std::string /*owner*/, bool /*allow*/, WindowLabel, App&,
       AppState&>
        agent_approval_decide;
    Op<Result<JsonText>, agent_runtime::ToolCall, std::string /*owner*/, WindowLabel, App&> agent_execute_tool;  // task
    Op<Result<JsonText>, agent_runtime::ToolCall, std::string /*owner*/, std::vector<std::string> /*folders*/,
       std::vector<std::string> /*applications*/, WindowLabel, App&>
        miniapp_execute_tool;  // task

    // Service links. The request records are read by the service-link module
    // (`read_cloud_request`, `read_multipart_request` below) so their texts
    // stay next to the records.
    Op<Result<JsonText>, json::Value /*request, already read*/, AppState&> cloud_request;    // task
    Op<Result<JsonText>, json::Value /*request, already read*/, AppState&> cloud_multipart;  // task
    Op<Result<json::Value>, AppState&> browser_login;                                        // task
    Op<Result<json::Value>, std::string /*owner*/, std::string /*operation*/, std::optional<std::string> /*code*/,
       WindowLabel>
        wms_connection;  // task

    // Record readers for the two service-link request arguments: they check
    // the record's shape and give its reader's error text. Not installed:
    // the argument is passed on unread.
    Op<std::optional<std::string>, const json::Value&> check_cloud_request;
    Op<std::optional<std::string>, const json::Value&> check_multipart_request;
};

// What start-up asks of the subsystems, in this order, before any window
// exists. A step that is not installed is skipped.
struct StartupSteps {
    // Creates the collections that AppState holds by pointer.
    std::function<void(AppState&)> init_shell_sessions;
    std::function<void(AppState&)> init_observations;
    // Task ledger recovery; never fails.
    std::function<void(App&)> load_native_task_store;
    // The user's folder grants, in canonical form; never fails.
    std::function<std::vector<std::string>(App&)> load_granted_folders;
    // At exit: ends every running shell session.
    std::function<void(AppState&)> stop_all_sessions;
};

// Every operation answering kNotAvailable.
Operations unavailable_operations();

}  // namespace varn
