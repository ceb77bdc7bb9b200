#pragma once
// The task runtime's app over a real temporary data directory, and the agent
// tools' rows over operations that guard real folders the way the folder
// module does.
#include "agent_runtime/ledger.hpp"
#include "agent_runtime/records.hpp"
#include "agent_runtime/tool_table.hpp"
#include "applications/agent_tools.hpp"
#include "desktop/agent_tools.hpp"
#include "folder_access/agent_tools.hpp"
#include "shell_sessions/agent_tools.hpp"
#include "wms/agent_tools.hpp"
#include "wms/query.hpp"
#include "core/app.hpp"
#include "json/json.hpp"
#include "support/files.hpp"
#include "support/test_app.hpp"
#include "util/text.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace varn::agent_runtime {

// The tests compare a task's status with the text it is stored as.
inline bool operator==(TaskStatus status, std::string_view text) { return status_text(status) == text; }
inline void PrintTo(TaskStatus status, std::ostream* os) { *os << status_text(status); }

}  // namespace varn::agent_runtime

namespace varn::agent_runtime::test {

namespace fs = std::filesystem;

// In these tests every commit checks the task texts it keeps between saves
// against the writer's bytes for the whole map.
inline const bool kImagesChecked = (set_ledger_image_check(true), true);

using varn::testing::read_file;
using varn::testing::TempDir;

inline void write_file(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// Writes the map as the ledger through the program's own commit, as its
// first save after a start does: every task's text made afresh.
inline Done save_store(const fs::path& ledger, NativeTaskStore store) {
    return commit_native_task_store_at(ledger, store, {});
}
inline Done save_store(App& app, NativeTaskStore store) { return commit_native_task_store(app, store, {}); }

// The folders the fake guards below allow: the rows reach grants only
// through their operations, so these tests keep a list of their own.
struct FakeGrants : util::Guarded<std::vector<std::string>> {};
inline util::Guarded<std::vector<std::string>>& fake_grants(AppState& state) { return state.feature<FakeGrants>(); }

// The task runtime's app: a real data directory, and blocking work on
// worker threads as in the program.
class TestApp final : public varn::testing::TestApp {
public:
    explicit TestApp(fs::path data)
        : varn::testing::TestApp(Options{.data_dir = data, .blocking_inline = false}), data_(std::move(data)) {}

    fs::path ledger() const { return data_ / std::string(kLedgerFileName); }
    std::string ledger_bytes() const { return read_file(ledger()); }
    void grant(const fs::path& folder) { (*fake_grants(state()).lock())->push_back(folder.string()); }

private:
    fs::path data_;
};

inline bool component_prefix(const fs::path& candidate, const fs::path& root) {
    auto c = candidate.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c)
        if (c == candidate.end() || *c != *r) return false;
    return true;
}

// Folder guards with the folder module's texts, over real paths.
inline Result<std::string> fake_authorize_path(AppState& state, const std::string& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected("无法访问：" + util::os_error_text(ec.value()));
    auto grants = fake_grants(state).lock();
    if (!grants) return std::unexpected("本地文件权限状态不可用");
    for (const auto& g : **grants)
        if (component_prefix(canonical, g)) return canonical.string();
    return std::unexpected("这个路径没有被 VOZE Rizuzav 授权。");
}

inline Result<std::string> fake_resolve_write_target(AppState& state, const std::string& path) {
    fs::path p(path);
    if (!p.has_parent_path()) return std::unexpected("文件路径无效。");
    std::error_code ec;
    auto parent = fs::canonical(p.parent_path(), ec);
    if (ec) return std::unexpected("无法访问目标文件夹：" + util::os_error_text(ec.value()));
    auto inside = [&](const fs::path& c) {
        auto grants = fake_grants(state).lock();
        for (const auto& g : **grants)
            if (component_prefix(c, g)) return true;
        return false;
    };
    if (!inside(parent)) return std::unexpected("目标文件夹没有被 VOZE Rizuzav 授权。");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        auto target = fs::canonical(path);
        if (!inside(target)) return std::unexpected("目标文件通过链接指向了授权文件夹之外，已拒绝写入。");
        return target.string();
    }
    return (parent / p.filename()).string();
}

// A latch a test opens to let a blocked fake tool finish.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    void enter_and_wait() {
        std::unique_lock l(m);
        entered = true;
        cv.notify_all();
        cv.wait(l, [&] { return open; });
    }
    void wait_entered() {
        std::unique_lock l(m);
        cv.wait(l, [&] { return entered; });
    }
    void release() {
        std::lock_guard l(m);
        open = true;
        cv.notify_all();
    }
};

// Forwards to `op` as it stands at each call, so a test may replace one
// after the rows are made.
template <typename Op>
Op forward(const Op& op) {
    return [&op](auto&&... args) -> decltype(auto) { return op(std::forward<decltype(args)>(args)...); };
}

// The agent tools' real rows over operations whose guards are real over the
// temp folders and whose file tools do real file work, with counters; shell,
// apps, WMS and the screen are scripted.
struct FakeTools {
    std::shared_ptr<ToolTable> table = std::make_shared<ToolTable>();
    folder_access::FileToolOps file;
    shell_sessions::ShellToolOps shell;
    applications::AppToolOps apps;
    varn::wms::WmsToolOps wms_query;
    desktop::ScreenShot screen = []() -> Result<std::string> { return std::unexpected("no screen"); };
    std::atomic<int> writes{0};
    std::atomic<int> shell_runs{0};
    controlled_process::ProcessOutcome shell_outcome{.exit_code = 0};
    std::string shell_cwd;                       // the folder the last shell.run was run in
    std::optional<std::string> running_session;  // a session of this task id is "running"
    std::atomic<int> stop_calls{0};
    std::atomic<int> wms_runs{0};
    Gate* shell_gate = nullptr;  // when set, shell.run blocks until released
    json::Value app_list_output = json::Value::object();

    FakeTools() {
        file.authorize_path = fake_authorize_path;
        file.resolve_write_target = fake_resolve_write_target;
        file.list_directory = [](AppState& st, const std::string& path) -> Result<json::Value> {
            auto ok = fake_authorize_path(st, path);
            if (!ok) return std::unexpected(ok.error());
            json::Value list = json::Value::array();
            for (const auto& e : fs::directory_iterator(*ok)) list.push_back(e.path().filename().string());
            return list;
        };
        file.read_text_file = [](AppState& st, const std::string& path) -> Result<std::string> {
            auto ok = fake_authorize_path(st, path);
            if (!ok) return std::unexpected(ok.error());
            return read_file(*ok);
        };
        file.write_file_guarded = [this](AppState& st, const std::string& path, const std::string& content,
                                         bool overwrite) -> Result<void> {
            auto target = fake_resolve_write_target(st, path);
            if (!target) return std::unexpected(target.error());
            if (!overwrite && fs::exists(*target))
                return std::unexpected("新建文件失败（若文件已存在，需要覆盖授权）：" + util::os_error_text(EEXIST));
            write_file(*target, content);
            ++writes;
            return {};
        };
        file.open_local_file = [](AppState& st, const std::string& path) -> Result<void> {
            auto ok = fake_authorize_path(st, path);
            if (!ok) return std::unexpected(ok.error());
            return {};
        };
        shell.authorize_path = fake_authorize_path;
        shell.run_shell_command = [this](App&, const shell_sessions::ShellInput&, const std::string& cwd,
                                         const std::string&) -> Result<controlled_process::ProcessOutcome> {
            shell_cwd = cwd;
            ++shell_runs;
            if (shell_gate) shell_gate->enter_and_wait();
            return shell_outcome;
        };
        shell.task_has_running_session = [this](AppState&, const std::string&, const std::string& taskId) {
            return running_session && *running_session == taskId;
        };
        shell.stop_task_sessions = [this](AppState&, const std::string&, const std::string&) {
            ++stop_calls;
            running_session.reset();
        };
        // Shell sessions: a Start works in its cwd; the other operations
        // name their session by the folder it works in.
        shell.validate_shell_session_call = [](AppState&, const std::string&, const std::string&,
                                               const shell_sessions::Input& input) -> Result<std::string> {
            if (const auto* start = std::get_if<shell_sessions::Start>(&input)) return start->cwd;
            return std::visit(
                [](const auto& op) -> std::string {
                    if constexpr (requires { op.sessionId; }) return op.sessionId;
                    return {};
                },
                input);
        };
        shell.run_shell_session_operation =
            [](App&, const std::string&, const std::string&, const std::string&, const shell_sessions::Input&,
               const std::string&, const shell_sessions::ShellToolOps&) -> Result<shell_sessions::SessionReport> {
            return std::unexpected("no sessions here");
        };
        wms_query.parse_wms_query_input = [](const json::Value& input) -> Result<wms::Input> {
            auto r = wms::wms_input_from_json(input);
            if (!r) return std::unexpected("WMS 查询参数无效");
            if (r->numbers.empty()) return std::unexpected("查询仅支持 1–50 个快递/出库单号，允许英数字、下划线和横线");
            return r;
        };
        wms_query.run_wms_query = [this](App&, const std::string&, const ToolCall&,
                                         const wms::Input&) -> Result<json::Value> {
            ++wms_runs;
            return std::unexpected("无法连接本机 WMS 查询工具；请检查原软件的本地连接是否开启");
        };
        apps.policy = [](App&, const std::string&, const std::string&, applications::AppTool tool,
                         const applications::AppToolInput&, std::optional<applications::VerifiedGrant>*) {
            using applications::AppTool;
            if (tool == AppTool::list || tool == AppTool::inspect) return Verdict::allow();
            return Verdict::ask();
        };
        apps.run = [this](App&, const std::string&, const ToolCall&, applications::AppTool tool,
                          const applications::AppToolInput&,
                          const applications::VerifiedGrant*) -> Result<json::Value> {
            if (tool == applications::AppTool::list) return app_list_output;
            return json::Value::object();
        };

        // The rows in the program's order.
        shell_sessions::ShellToolOps shell_ops{forward(shell.authorize_path),
                                               forward(shell.run_shell_command),
                                               forward(shell.validate_shell_session_call),
                                               forward(shell.run_shell_session_operation),
                                               forward(shell.task_has_running_session),
                                               forward(shell.stop_task_sessions)};
        shell_sessions::add_shell_tools(*table, std::move(shell_ops));
        applications::add_application_tools(*table, applications::AppToolOps{forward(apps.policy), forward(apps.run)});
        folder_access::add_file_tools(
            *table, folder_access::FileToolOps{forward(file.authorize_path), forward(file.resolve_write_target),
                                               forward(file.list_directory), forward(file.read_text_file),
                                               forward(file.write_file_guarded), forward(file.open_local_file)});
        desktop::add_capture_tool(*table, forward(screen));
        varn::wms::add_wms_tools(
            *table, varn::wms::WmsToolOps{forward(wms_query.parse_wms_query_input), forward(wms_query.run_wms_query)});
    }
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;
};

inline ToolCall make_call(std::string task, std::string call, std::string name, json::Value input) {
    return ToolCall{std::move(task), std::move(call), std::move(name), std::move(input)};
}

inline json::Value parse_ok(std::string_view text) {
    auto v = json::parse(text);
    if (!v) std::abort();
    return *v;
}

}  // namespace varn::agent_runtime::test
