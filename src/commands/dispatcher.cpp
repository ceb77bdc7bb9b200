#include "commands/dispatcher.hpp"

#include "core/replies.hpp"

#include <array>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace varn {

namespace {

// An arm gives the encoded reply, or nothing when the operation answers the
// call itself later (a native picker that reports through a callback).
using ArmReply = std::optional<EncodedReply>;
using Arm = ArmReply (*)(const Operations&, const CommandCall&);

std::unexpected<std::string> failed(std::string message) { return std::unexpected(std::move(message)); }

// Reads one argument; the first refused argument ends the arm with its text.
#define VARN_READ_ARG(var, expr)                                  \
    auto var##_read = (expr);                                     \
    if (!var##_read) return failed(std::move(var##_read.error())); \
    auto& var = *var##_read

// An operation that no module installed answers kNotAvailable.
template <typename R, typename... A, typename... P>
R call_op(const std::function<R(A...)>& op, P&&... args) {
    if (!op) return std::unexpected(std::string(kNotAvailable));
    return op(std::forward<P>(args)...);
}

// Reply kinds by the operation's result type. One template rather than
// overloads, so no result converts into another kind's result type.
template <typename T>
EncodedReply encode(Result<T>&& r) {
    if (!r) return failed(std::move(r.error()));
    if constexpr (std::is_void_v<T>) {
        return reply_none();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return reply_text(*r);
    } else if constexpr (std::is_same_v<T, FolderList>) {
        return reply_text_list(*r);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return *r ? reply_text(**r) : reply_none();
    } else if constexpr (std::is_same_v<T, json::Value>) {
        return reply_json(*r);
    } else {
        static_assert(std::is_same_v<T, JsonText>, "no reply kind for this result type");
        return reply_record(*r);
    }
}

// ---- Windows and desktop ----

ArmReply handle_show_main(const Operations& ops, const CommandCall& call) {
    return encode(call_op(ops.show_main, app_handle_from_webview(call)));
}

ArmReply handle_show_zorlet(const Operations& ops, const CommandCall& call) {
    return encode(call_op(ops.show_zorlet, app_handle_from_webview(call)));
}

ArmReply handle_hide_zorlet(const Operations& ops, const CommandCall& call) {
    return encode(call_op(ops.hide_zorlet, app_handle_from_webview(call)));
}

ArmReply handle_open_external(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(url, command_arg_string("open_external", "url", call));
    return encode(call_op(ops.open_external, std::move(url)));
}

ArmReply handle_start_capture_overlay(const Operations& ops, const CommandCall& call) {
    return encode(call_op(ops.start_capture_overlay, app_handle_from_webview(call)));
}

ArmReply handle_capture_primary_screen(const Operations& ops, const CommandCall& call) {
    return encode(call_op(ops.capture_primary_screen, app_handle_from_webview(call)));
}

ArmReply handle_preview_screenshot(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(data_url, command_arg_string("preview_screenshot", "dataUrl", call));
    return encode(call_op(ops.preview_screenshot, std::move(data_url)));
}

ArmReply handle_get_capture_layout(const Operations& ops, const CommandCall& call) {
    return encode(call_op(ops.get_capture_layout, app_handle_from_webview(call)));
}

ArmReply handle_copy_image_to_clipboard(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(data_url, command_arg_string("copy_image_to_clipboard", "dataUrl", call));
    return encode(call_op(ops.copy_image_to_clipboard, std::move(data_url)));
}

ArmReply handle_complete_capture(const Operations& ops, const CommandCall& call) {
    App& app = app_handle_from_webview(call);
    VARN_READ_ARG(data_url, command_arg_string("complete_capture", "dataUrl", call));
    return encode(call_op(ops.complete_capture, app, std::move(data_url)));
}

ArmReply handle_cancel_capture(const Operations& ops, const CommandCall& call) {
    return encode(call_op(ops.cancel_capture, app_handle_from_webview(call)));
}

// ---- Folder grants and guarded files ----

ArmReply handle_list_grants(const Operations& ops, const CommandCall& call) {
    return encode(call_op(ops.list_grants, app_state_command_arg(call)));
}

ArmReply handle_choose_folder(const Operations& ops, const CommandCall& call) {
    App& app = app_handle_from_webview(call);
    AppState& state = app_state_command_arg(call);
    if (!ops.choose_folder) return failed(std::string(kNotAvailable));
    // The picker answers later, on the main thread; the responder keeps the
    // answer to one even if the operation also fails afterwards.
    Responder responder = call.responder;
    ops.choose_folder(app, state, [responder](Result<std::optional<std::string>> chosen) {
        send_command_response(responder, encode(std::move(chosen)));
    });
    return std::nullopt;
}

ArmReply handle_revoke_folder(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(path, command_arg_string("revoke_folder", "path", call));
    return encode(call_op(ops.revoke_folder, std::move(path), app_handle_from_webview(call), app_state_command_arg(call)));
}

ArmReply handle_list_directory(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(path, command_arg_string("list_directory", "path", call));
    return encode(call_op(ops.list_directory, std::move(path), app_state_command_arg(call)));
}

ArmReply handle_read_text_file(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(path, command_arg_string("read_text_file", "path", call));
    return encode(call_op(ops.read_text_file, std::move(path), app_state_command_arg(call)));
}

ArmReply handle_write_text_file(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(path, command_arg_string("write_text_file", "path", call));
    VARN_READ_ARG(content, command_arg_string("write_text_file", "content", call));
    return encode(call_op(ops.write_text_file, std::move(path), std::move(content), app_state_command_arg(call)));
}

ArmReply handle_open_local_file(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(path, command_arg_string("open_local_file", "path", call));
    return encode(call_op(ops.open_local_file, std::move(path), app_state_command_arg(call)));
}

// ---- Application grants ----

ArmReply handle_list_app_grants(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(owner, command_arg_string("list_app_grants", "owner", call));
    VARN_READ_ARG(window, get_invoking_webview_window(call));
    return encode(call_op(ops.list_app_grants, std::move(owner), std::move(window), app_handle_from_webview(call)));
}

ArmReply handle_choose_application(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(owner, command_arg_string("choose_application", "owner", call));
    VARN_READ_ARG(window, get_invoking_webview_window(call));
    return encode(call_op(ops.choose_application, std::move(owner), std::move(window), app_handle_from_webview(call)));
}

ArmReply handle_revoke_application(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(owner, command_arg_string("revoke_application", "owner", call));
    VARN_READ_ARG(id, command_arg_string("revoke_application", "id", call));
    VARN_READ_ARG(window, get_invoking_webview_window(call));
    return encode(call_op(ops.revoke_application, std::move(owner), std::move(id), std::move(window),
                          app_handle_from_webview(call), app_state_command_arg(call)));
}

// ---- Agent runtime ----

ArmReply handle_agent_device_info(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(window, get_invoking_webview_window(call));
    return encode(call_op(ops.agent_device_info, std::move(window), app_handle_from_webview(call)));
}

ArmReply handle_agent_task_begin(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(id, command_arg_string("agent_task_begin", "id", call));
    VARN_READ_ARG(goal, command_arg_string("agent_task_begin", "goal", call));
    VARN_READ_ARG(owner, command_arg_string("agent_task_begin", "owner", call));
    VARN_READ_ARG(window, get_invoking_webview_window(call));
    return encode(call_op(ops.agent_task_begin, std::move(id), std::move(goal), std::move(owner), std::move(window),
                          app_handle_from_webview(call), app_state_command_arg(call)));
}

ArmReply handle_agent_task_end(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(id, command_arg_string("agent_task_end", "id", call));
    VARN_READ_ARG(owner, command_arg_string("agent_task_end", "owner", call));
    VARN_READ_ARG(status, command_arg_string("agent_task_end", "status", call));
    VARN_READ_ARG(result, command_arg_optional_json("agent_task_end", "result", call));
    VARN_READ_ARG(window, get_invoking_webview_window(call));
    return encode(call_op(ops.agent_task_end, std::move(id), std::move(owner), std::move(status), std::move(result),
                          std::move(window), app_handle_from_webview(call), app_state_command_arg(call)));
}

ArmReply handle_agent_task_snapshot(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(owner, command_arg_string("agent_task_snapshot", "owner", call));
    VARN_READ_ARG(window, get_invoking_webview_window(call));
    return encode(call_op(ops.agent_task_snapshot, std::move(owner), std::move(window), app_state_command_arg(call)));
}

ArmReply handle_agent_approval_decide(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(task_id, command_arg_string("agent_approval_decide", "taskId", call));
    VARN_READ_ARG(call_id, command_arg_string("agent_approval_decide", "callId", call));
    VARN_READ_ARG(owner, command_arg_string("agent_approval_decide", "owner", call));
    VARN_READ_ARG(allow, command_arg_bool("agent_approval_decide", "allow", call));
    VARN_READ_ARG(window, get_invoking_webview_window(call));
    return encode(call_op(ops.agent_approval_decide, std::move(task_id), std::move(call_id), std::move(owner), allow,
                          std::move(window), app_handle_from_webview(call), app_state_command_arg(call)));
}

ArmReply handle_agent_execute_tool(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(request, tool_call_from_value("agent_execute_tool", "request", call));
    VARN_READ_ARG(owner, command_arg_string("agent_execute_tool", "owner", call));
    VARN_READ_ARG(window, get_invoking_webview_window(call));
    return encode(call_op(ops.agent_execute_tool, std::move(request), std::move(owner), std::move(window),
                          app_handle_from_webview(call)));
}

ArmReply handle_miniapp_execute_tool(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(request, tool_call_from_value("miniapp_execute_tool", "request", call));
    VARN_READ_ARG(owner, command_arg_string("miniapp_execute_tool", "owner", call));
    VARN_READ_ARG(folders, command_arg_string_list("miniapp_execute_tool", "folders", call));
    VARN_READ_ARG(applications, command_arg_string_list("miniapp_execute_tool", "applications", call));
    VARN_READ_ARG(window, get_invoking_webview_window(call));
    return encode(call_op(ops.miniapp_execute_tool, std::move(request), std::move(owner), std::move(folders),
                          std::move(applications), std::move(window), app_handle_from_webview(call)));
}

// ---- Service links ----

ArmReply handle_cloud_request(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(request, command_arg_record("cloud_request", "request", call, ops.check_cloud_request));
    return encode(call_op(ops.cloud_request, std::move(request), app_state_command_arg(call)));
}

ArmReply handle_cloud_multipart(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(request, command_arg_record("cloud_multipart", "request", call, ops.check_multipart_request));
    return encode(call_op(ops.cloud_multipart, std::move(request), app_state_command_arg(call)));
}

ArmReply handle_browser_login(const Operations& ops, const CommandCall& call) {
    return encode(call_op(ops.browser_login, app_state_command_arg(call)));
}

ArmReply handle_wms_connection(const Operations& ops, const CommandCall& call) {
    VARN_READ_ARG(owner, command_arg_string("wms_connection", "owner", call));
    VARN_READ_ARG(operation, command_arg_string("wms_connection", "operation", call));
    VARN_READ_ARG(code, command_arg_optional_string("wms_connection", "code", call));
    VARN_READ_ARG(window, get_invoking_webview_window(call));
    return encode(call_op(ops.wms_connection, std::move(owner), std::move(operation), std::move(code),
                          std::move(window)));
}

#undef VARN_READ_ARG

struct Command {
    std::string_view name;
    Arm arm;
    bool task;
};

constexpr std::array<Command, 32> kCommands{{
    {"show_main", handle_show_main, false},
    {"show_zorlet", handle_show_zorlet, false},
    {"hide_zorlet", handle_hide_zorlet, false},
    {"open_external", handle_open_external, false},
    {"start_capture_overlay", handle_start_capture_overlay, false},
    {"capture_primary_screen", handle_capture_primary_screen, false},
    {"preview_screenshot", handle_preview_screenshot, false},
    {"get_capture_layout", handle_get_capture_layout, true},
    {"copy_image_to_clipboard", handle_copy_image_to_clipboard, false},
    {"complete_capture", handle_complete_capture, false},
    {"cancel_capture", handle_cancel_capture, false},
    {"list_grants", handle_list_grants, false},
    {"choose_folder", handle_choose_folder, false},
    {"revoke_folder", handle_revoke_folder, false},
    {"list_directory", handle_list_directory, true},
    {"read_text_file", handle_read_text_file, false},
    {"write_text_file", handle_write_text_file, false},
    {"open_local_file", handle_open_local_file, false},
    {"list_app_grants", handle_list_app_grants, false},
    {"choose_application", handle_choose_application, true},
    {"revoke_application", handle_revoke_application, false},
    {"agent_device_info", handle_agent_device_info, false},
    {"agent_task_begin", handle_agent_task_begin, false},
    {"agent_task_end", handle_agent_task_end, false},
    {"agent_task_snapshot", handle_agent_task_snapshot, false},
    {"agent_approval_decide", handle_agent_approval_decide, false},
    {"agent_execute_tool", handle_agent_execute_tool, true},
    {"miniapp_execute_tool", handle_miniapp_execute_tool, true},
    {"cloud_request", handle_cloud_request, true},
    {"cloud_multipart", handle_cloud_multipart, true},
    {"browser_login", handle_browser_login, true},
    {"wms_connection", handle_wms_connection, true},
}};

constexpr std::array<std::string_view, 32> kNames = [] {
    std::array<std::string_view, 32> names{};
    for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
    return names;
}();

const Command* find_command(std::string_view name) {
    for (const Command& command : kCommands)
        if (command.name == name) return &command;
    return nullptr;
}

// Runs one arm and answers, whatever the arm does: an exception becomes the
// failure's text, so nothing leaves the command boundary.
void run_arm(Arm arm, const Operations& ops, const CommandCall& call) noexcept {
    ArmReply reply;
    try {
        reply = arm(ops, call);
    } catch (const std::exception& e) {
        reply = failed(e.what());
    } catch (...) {
        reply = failed(std::string(kUnknownFailure));
    }
    if (!reply) return;
    try {
        send_command_response(call.responder, std::move(*reply));
    } catch (...) {
        // The delivery itself failed; there is nobody left to tell.
    }
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<const Operations> operations) : operations_(std::move(operations)) {
    if (!operations_) operations_ = std::make_shared<const Operations>();
}

bool Dispatcher::handles(std::string_view name) { return find_command(name) != nullptr; }

bool Dispatcher::runs_as_task(std::string_view name) {
    const Command* command = find_command(name);
    return command != nullptr && command->task;
}

std::span<const std::string_view> Dispatcher::command_names() { return kNames; }

bool Dispatcher::invoke_handler(CommandCall call) const {
    const Command* command = find_command(call.name);
    if (command == nullptr) return false;
    if (!command->task) {
        run_arm(command->arm, *operations_, call);
        return true;
    }
    // The task takes the whole call over and reads its arguments when it runs.
    Responder responder = call.responder;
    try {
        App& app = app_handle_from_webview(call);
        app.spawn_blocking([ops = operations_, arm = command->arm, call = std::move(call)]() {
            run_arm(arm, *ops, call);
        });
    } catch (const std::exception& e) {
        responder.fail(e.what());
    } catch (...) {
        responder.fail(kUnknownFailure);
    }
    return true;
}

}  // namespace varn
