// The page commands: one row each, grouped by what they work on (windows
// and capture, folders and files, applications, the agent's tasks and tools,
// the service, WMS); the order is only for the reader. A row names the
// command, says where it runs, reads its arguments in order and calls its
// operation; the description's access table, which says from which window
// and page each may be called, is the other half of adding a command.
#include "agent_runtime/commands.hpp"
#include "agent_runtime/tool_table.hpp"
#include "app/wiring.hpp"
#include "applications/grants.hpp"
#include "folder_access/files.hpp"
#include "folder_access/grants.hpp"
#include "miniapps/miniapp_tools.hpp"

#include "app/wirings/wms.hpp"
#include "cloud/browser_login.hpp"
#include "cloud/cloud_bridge.hpp"
#include "cloud/multipart.hpp"
#include "cloud/texts.hpp"
#include "core/window_commands.hpp"
#include "desktop/opener.hpp"
#include "net/http_client.hpp"
#include "wms/connection.hpp"

// The Windows build is windowless: the windows, capture and clipboard
// commands have rows there, but no operation (WINDOWED below).
#if !defined(_WIN32)
#include "clipboard/clipboard.hpp"
#include "desktop/capture_layout.hpp"
#include "desktop/capture_overlay.hpp"
#include "desktop/preview.hpp"
#endif

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace varn {

namespace {

// The cloud commands answer the module's text as written (a record).
Result<JsonText> as_record(Result<std::string> text) {
    if (!text) return std::unexpected(std::move(text.error()));
    return JsonText{std::move(*text)};
}

// The service links' shared HTTP client, as a handle of the call's own (so
// it lives until the call ends). Without one (it is built at start-up) the
// call fails with the cloud's text, never a made-up success; read after the
// call's other arguments, so theirs are the texts of a bad request.
struct http_client {
    using param = std::shared_ptr<net::HttpClient>;
    Result<param> read(std::string_view, const CommandCall& call) const {
        param client = app_state_command_arg(call).http_client;
        if (!client) return std::unexpected(std::string(cloud::kClientMissing));
        return client;
    }
};

}  // namespace

namespace {

// Commands that touch the disk run off the thread that delivers the pages'
// calls (the window system's main loop), each group on a lane of its own so
// that they still run, and answer, in the order the page sent them. The task
// commands share one lane: their order is the task map's order.
constexpr std::string_view kTaskLane = "tasks";
constexpr std::string_view kFileLane = "files";

}  // namespace

// The operation of a row that only the windowed build has, with its result
// type: the windowless build keeps the row and leaves the operation out.
#if defined(_WIN32)
#define WINDOWED(R, ...) not_built<R>
#else
#define WINDOWED(R, ...) built<R>(__VA_ARGS__)
#endif

OperationTable page_commands(const Wiring& w) {
    using enum Runs;
    using agent_runtime::ToolCall;
    auto tools = w.tools;
    auto wms_env = w.wms;
    auto limiter = w.open_limiter;
#if !defined(_WIN32)
    auto overlay = w.capture;
#endif

    std::vector<CommandRow> rows{
        // Windows and desktop.
        command("show_main", inline_call, arg::app, WINDOWED(Done, show_main)),
        command("show_zorlet", inline_call, arg::app, WINDOWED(Done, show_zorlet)),
        command("hide_zorlet", inline_call, arg::app, WINDOWED(Done, hide_zorlet)),
        command("open_external", inline_call, arg::text{"url"},
                [limiter](std::string url) { return desktop::open_external(url, *limiter); }),
        // Taken on the main loop, in the order the page's calls came (a
        // cancel sent after it ends it); opened on a worker, as it waits for
        // the screen to settle and for the overlay's page. Zorlet's start
        // right after the user's Alt+Q reached it is the user's.
        command("start_capture_overlay", inline_call, arg::window, arg::app, arg::answer<void>,
                WINDOWED(void,
                         [overlay](WindowLabel window, App& app, std::function<void(Done)> done) {
                             auto id = overlay->begin(overlay->take_relayed_start(std::string_view(window))
                                                          ? desktop::CaptureBy::user
                                                          : desktop::CaptureBy::page);
                             if (!id) return done(std::unexpected(id.error()));
                             Done taken =
                                 app.spawn_blocking([overlay, &app, id = *id, done] { done(overlay->open(app, id)); });
                             if (taken) return;
                             // Never to be opened: the capture it began ends.
                             (void)overlay->cancel(app);
                             done(std::unexpected(taken.error()));
                         })),
        command("capture_primary_screen", inline_call, arg::app,
                WINDOWED(Result<std::string>, [](App&) { return desktop::capture_screen_png(); })),
        command(
            "preview_screenshot", inline_call, arg::app, arg::text{"dataUrl"},
            WINDOWED(Done, [](App& app, std::string data_url) { return desktop::preview_screenshot(app, data_url); })),
        command("get_capture_layout", task, arg::app,
                WINDOWED(Result<JsonText>, [overlay](App&) { return as_record(overlay->layout()); })),
        command("copy_image_to_clipboard", inline_call, arg::text{"dataUrl"},
                WINDOWED(Done, [](std::string data_url) { return clipboard::copy_image_to_clipboard(data_url); })),
        command("complete_capture", inline_call, arg::app, arg::text{"dataUrl"},
                WINDOWED(Done, [overlay](App& app, std::string data_url) { return overlay->complete(app, data_url); })),
        // The overlay's own page cancels only when the user asks it to.
        command("cancel_capture", inline_call, arg::window, arg::app,
                WINDOWED(Done,
                         [overlay](WindowLabel window, App& app) {
                             return overlay->cancel(app, std::string_view(window) == "capture"
                                                             ? desktop::CaptureBy::user
                                                             : desktop::CaptureBy::page);
                         })),

        // Folder grants and guarded files.
        command("list_grants", inline_call, arg::state,
                [](AppState& state) { return folder_access::list_grants(state); }),
        command("choose_folder", inline_call, arg::app, arg::state, arg::answer<std::optional<std::string>>,
                [](App& app, AppState& state, std::function<void(Result<std::optional<std::string>>)> done) {
                    folder_access::choose_folder(app, state, std::move(done));
                }),
        command(
            "revoke_folder", inline_call, arg::text{"path"}, arg::app, arg::state,
            [](std::string path, App& app, AppState& state) { return folder_access::revoke_folder(path, app, state); }),
        command("list_directory", task, arg::text{"path"}, arg::state,
                [](std::string path, AppState& state) -> Result<JsonText> {
                    auto entries = folder_access::list_directory(path, state);
                    if (!entries) return std::unexpected(std::move(entries.error()));
                    return folder_access::entries_reply(*entries);
                }),
        command("read_text_file", in_order(kFileLane), arg::text{"path"}, arg::state,
                [](std::string path, AppState& state) { return folder_access::read_text_file(path, state); }),
        command("write_text_file", in_order(kFileLane), arg::text{"path"}, arg::text{"content"}, arg::state,
                [](std::string path, std::string content, AppState& state) {
                    return folder_access::write_text_file(path, content, state);
                }),
        command("open_local_file", inline_call, arg::text{"path"}, arg::state,
                [](std::string path, AppState& state) { return folder_access::open_local_file(path, state); }),

        // Application grants.
        command("list_app_grants", inline_call, arg::text{"owner"}, arg::window, arg::app,
                [](std::string owner, WindowLabel window, App& app) {
                    return applications::list_app_grants(app, owner, window);
                }),
        command("choose_application", task, arg::text{"owner"}, arg::window, arg::app,
                [](std::string owner, WindowLabel window, App& app) {
                    return applications::choose_application(app, owner, window);
                }),
        command("revoke_application", inline_call, arg::text{"owner"}, arg::text{"id"}, arg::window, arg::app,
                arg::state,
                [](std::string owner, std::string id, WindowLabel window, App& app, AppState&) -> Done {
                    return applications::revoke_application(app, owner, id, window);
                }),

        // Agent runtime.
        command("agent_device_info", inline_call, arg::app,
                [tools](App& app) { return agent_runtime::agent_device_info(app, *tools); }),
        command("agent_task_begin", in_order(kTaskLane), arg::text{"id"}, arg::text{"goal"}, arg::text{"owner"},
                arg::app, arg::state,
                [](std::string id, std::string goal, std::string owner, App& app, AppState& state) {
                    return agent_runtime::agent_task_begin(id, goal, owner, app, state);
                }),
        command("agent_task_end", in_order(kTaskLane), arg::text{"id"}, arg::text{"owner"}, arg::text{"status"},
                arg::optional_json{"result"}, arg::app, arg::state,
                [tools](std::string id, std::string owner, std::string status, std::optional<json::Value> result,
                        App& app, AppState& state) {
                    return agent_runtime::agent_task_end(id, owner, status, result, app, state, *tools);
                }),
        command("agent_task_snapshot", in_order(kTaskLane), arg::text{"owner"}, arg::app, arg::state,
                [](std::string owner, App& app, AppState& state) {
                    return agent_runtime::agent_task_snapshot(owner, app, state);
                }),
        command("agent_approval_decide", in_order(kTaskLane), arg::text{"taskId"}, arg::text{"callId"},
                arg::text{"owner"}, arg::flag{"allow"}, arg::app, arg::state,
                [tools](std::string task_id, std::string call_id, std::string owner, bool allow, App& app,
                        AppState& state) {
                    return agent_runtime::agent_approval_decide(task_id, call_id, owner, allow, app, state, *tools);
                }),
        command("agent_execute_tool", task, arg::record{"request", agent_runtime::tool_call_from_json},
                arg::text{"owner"}, arg::app,
                [tools](ToolCall request, std::string owner,
                        App& app) { return agent_runtime::agent_execute_tool(request, owner, app, *tools); }),
        command("miniapp_execute_tool", task, arg::record{"request", agent_runtime::tool_call_from_json},
                arg::text{"owner"}, arg::text_list{"folders"}, arg::text_list{"applications"}, arg::window, arg::app,
                [tools](ToolCall request, std::string owner, std::vector<std::string> folders,
                        std::vector<std::string> applications, WindowLabel window, App& app) {
                    return miniapps::miniapp_execute_tool(request, owner, folders, applications, window, app, *tools);
                }),

        // Service links: the shared HTTP client and the build's service origin.
        command("cloud_request", task, arg::record{"request", cloud::cloud_request_from_json}, http_client{},
                [](cloud::CloudRequest request, std::shared_ptr<net::HttpClient> client) {
                    return as_record(cloud::cloud_request(std::move(request), *client, net::service_origin()));
                }),
        command(
            "cloud_multipart", task, arg::checked_value{"request", cloud::multipart_request_from_json}, http_client{},
            [](json::Value request, std::shared_ptr<net::HttpClient> client) {
                return as_record(cloud::cloud_multipart(request, *client, net::service_origin()));
            }),
        command("browser_login", task, http_client{},
                [limiter](std::shared_ptr<net::HttpClient> client) -> Result<json::Value> {
                    cloud::LoginSettings settings;
                    settings.origin = std::string(net::service_origin());
                    cloud::OpenExternal open = [limiter](std::string url) {
                        return desktop::open_external(url, *limiter);
                    };
                    return cloud::browser_login(*client, settings, open, cloud::real_sleep);
                }),
        command(
            "wms_connection", task, arg::text{"owner"}, arg::text{"operation"}, arg::optional_text{"code"}, arg::window,
            [wms_env](std::string owner, std::string operation, std::optional<std::string> code, WindowLabel window) {
                return wms::wms_connection(*wms_env->store, wms_env->query.link, owner, operation, code, window);
            }),
    };
    return OperationTable(std::move(rows));
}

}  // namespace varn
