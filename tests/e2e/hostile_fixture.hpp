#pragma once
// The fixture of the tests of what a hostile page of the service can do
// besides the command bridge (hostile_*_e2e_test.cpp), run by pages of the
// loopback fake service inside the real client: the user's home and
// download folders of the test's own, the client's navigation log, drops as
// a file manager makes them, and the pages' dialogs on the screen. Each test
// asserts the state after the attack (and, where it matters, after a
// restart).
#include "e2e/client_fixture.hpp"

#include <sstream>
#include <string>
#include <vector>

namespace varn::e2e {

inline constexpr auto kStepTimeout = 30s;

class HostileE2E : public ClientFixture {
protected:
    HostileE2E() : ClientFixture("hostile", kStepTimeout) {}

    fs::path home;       // the user's home folder
    fs::path downloads;  // the user's download folder, inside it

    void SetUp() override {
        make_dir();
        if (IsSkipped()) return;
        home = dir / "home";
        downloads = home / "Downloads";
        fs::create_directories(downloads);
        fs::create_directories(dir / "data" / "app.varn.desktop");
        install_browser_stand_in();
        fs::create_directories(dir / "tmp");
        write_file(dir / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
        start_service();
    }

    // The client writes its navigation decisions to standard error.
    bool log_navigations = false;

    std::map<std::string, std::string> client_env() const override {
        auto env = ClientFixture::client_env();
        if (log_navigations) env["VARN_DEBUG_WEB"] = "1";
        env["HOME"] = home.string();
        env["XDG_CONFIG_HOME"] = (dir / "config").string();
        env["XDG_CACHE_HOME"] = (dir / "cache").string();
        env["TMPDIR"] = (dir / "tmp").string();
        return env;
    }

    // A new client on the same data; its pages count their snippets afresh.
    void restart_client(const std::string& tag) {
        client.stop();
        forget_snippets();
        client = start_client(tag);
        ASSERT_GT(client.pid, 0);
    }

    // Every regular file below `root` with its content, by relative path.
    static std::map<std::string, std::string> files_below(const fs::path& root) {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
        return out;
    }

    std::size_t stderr_lines_with(const std::string& tag, const std::string& needle) const {
        std::istringstream in(read_file(dir / (tag + ".err")));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
        return n;
    }

    // Drags `uri` onto window `id` and drops it at X,Y as a file manager
    // would, up to three times, until the client's standard error holds
    // `said`. False when no drop was taken or none got that far.
    bool drop_until(const std::string& id, int x, int y, const std::string& uri, const std::string& said) {
        const std::size_t before = stderr_lines_with("client", said);
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::string answer =
                run_capture({VARN_X_HELPER, "drop", id, std::to_string(x), std::to_string(y), uri});
            if (answer.find("accepted") == std::string::npos || !answer.ends_with("dropped")) {
                ADD_FAILURE() << "the drop was not taken: " << answer;
                return false;
            }
            if (wait_until([&] { return stderr_lines_with("client", said) > before; }, 5s)) return true;
        }
        return false;
    }

    // Waits until a window other than "main" has the focus (a dialog).
    bool dialog_shown() {
        return wait_until([&] { return !active_title().empty() && active_title() != kMainTitle; }, kStepTimeout);
    }

    // The pages' dialogs of the client on the screen now.
    std::vector<std::string> shown_dialogs() {
        std::vector<std::string> out;
        std::istringstream in(run_capture({VARN_X_HELPER, "find", "page-dialog", std::to_string(client.pid)}));
        for (std::string id; std::getline(in, id);)
            if (!id.empty() && viewable(id)) out.push_back(id);
        return out;
    }

    // Waits for one page dialog on the screen, other than `besides`; empty
    // when none came.
    std::string dialog_up(const std::string& besides = "") {
        std::string id;
        wait_until(
            [&] {
                const auto shown = shown_dialogs();
                id = shown.size() == 1 && shown[0] != besides ? shown[0] : "";
                return !id.empty();
            },
            kStepTimeout);
        return id;
    }

    bool has_keyboard(const std::string& id) {
        return wait_until([&] { return run_capture({VARN_X_HELPER, "has-focus", id}) == "1"; }, kStepTimeout);
    }
};

// Page steps the tables below take: the top document to `url`, and a new
// frame to `url`.
// A page snippet that watches `state` (a JS expression) every 50 ms for
// `ms` and yields it at its first change, or as it was once the span is
// over: how a page shows that a step changed nothing.
inline std::string unchanged_for_ms(const std::string& state, int ms) {
    return "const state = () => (" + state +
           ");\n"
           "const first = JSON.stringify(state()), start = performance.now();\n"
           "while (performance.now() - start < " +
           std::to_string(ms) +
           " && JSON.stringify(state()) === first)\n"
           "  await new Promise((r) => setTimeout(r, 50));\n"
           "return state();";
}

// The page's mark and address, as the loads' tests read them.
inline constexpr const char* kKeptAndHref = "{kept: window.__kept || null, href: location.href}";

inline std::string top_to(const std::string& url) { return "location.href = " + js(url) + ";"; }
inline std::string frame_to(const std::string& url) {
    return "const f = document.createElement('iframe'); f.src = " + js(url) + "; document.body.append(f);";
}

// The fake service's redirect to `target` (already percent-encoded).
inline std::string redirect_to(const std::string& origin, const std::string& target) {
    return origin + "/__hostile/redirect?to=" + target;
}

}  // namespace varn::e2e
