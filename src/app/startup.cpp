#include "app/startup.hpp"

#include "app/gtk_app.hpp"
#include "app/instance.hpp"
#include "app/framework_operation_rows.hpp"
#include "app/close_requests.hpp"
#include "app/navigation_filter.hpp"
#include "app/page_scripts.hpp"
#include "app/shortcuts.hpp"
#include "core/window_commands.hpp"
#include "app/wiring.hpp"
#include "commands/router.hpp"
#include "config/configuration.hpp"
#include "config/pages.hpp"
#include "config/service_origin.hpp"
#include "config/texts.hpp"
#include "desktop/capture_overlay.hpp"
#include "net/http_client.hpp"
#include "platform/linux/webkit/web_shell.hpp"
#include "platform/linux/x11/global_keys.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace varn {
namespace {

void fail_line(std::string_view message, std::string_view error) {
    std::string line(message);
    if (!error.empty()) {
        line += ": ";
        line += error;
    }
    line += "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// The description is built on a thread of its own with a fixed 8 MiB stack,
// whatever the main thread's limit is.
struct DescriptionJob {
    const config::Configuration* result = nullptr;
    bool failed = false;
};

void* build_description(void* data) {
    auto* job = static_cast<DescriptionJob*>(data);
    try {
        job->result = config::shared_configuration();
        job->failed = job->result == nullptr;
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
}

// The background of the service's pages.
constexpr const char* kServicePageBackground = "#0d1620";

std::string service_host(std::string_view origin) {
    auto parsed = util::parse_url(origin);
    return parsed ? parsed->host : std::string();
}

struct Program {
    std::shared_ptr<const OperationTable> table;
    StartupSteps steps;
    CaptureControls capture;
    std::unique_ptr<platform::WebShell> shell;
    std::unique_ptr<GtkApp> app;
    std::unique_ptr<Router> router;
    std::shared_ptr<InstanceGuard> guard;
    std::jthread watcher;
    std::unique_ptr<platform::GlobalKeys> keys;
    std::shared_ptr<desktop::CaptureOverlay> overlay;
    // Esc, grabbed while a capture is under way (wanted: set from any thread).
    std::unique_ptr<platform::GlobalKeys> escape;
    std::atomic<bool> escape_wanted{false};
};

// From Alt+Q (or a page's start) until the capture ends, Esc is the
// program's, wherever the keyboard is: an Esc pressed before the overlay is
// up cancels that capture, and one pressed while a page has moved the focus
// away from the overlay still sends it away. A system that refuses the grab
// leaves Esc to the overlay's page, which the program still backs.
void hold_escape(Program& p, bool on) {
    p.escape_wanted = on;
    Program* program = &p;
    // The last word counts, however the jobs that carry it interleave.
    auto apply = [program] {
        if (!program->escape_wanted) {
            program->escape.reset();
            return;
        }
        if (program->escape) return;
        auto grabbed = platform::GlobalKeys::grab(
            {platform::KeyCombo{.key = "escape", .text = "escape"}}, [program](std::size_t, bool pressed) {
                // Not from inside the grab's own report of the key: the
                // cancel lets the grab go.
                if (pressed)
                    program->shell->post(
                        [program] { (void)program->overlay->cancel(*program->app, desktop::CaptureBy::user); });
            });
        if (grabbed) program->escape = std::move(*grabbed);
    };
    // A start begins on the main loop (Alt+Q, a page's request): Esc is
    // taken before the loop reads the next key.
    if (p.shell->on_main_thread())
        apply();
    else
        p.shell->post(apply);
}

Done create_web_window(Program& p, const config::WindowRecord& record, bool with_bridge) {
    platform::WindowCreate request;
    request.spec = record;
    request.load_in_background = !record.visible;
    if (with_bridge) {
        // The service's pages are dark: their windows are so from the first
        // frame.
        request.background = kServicePageBackground;
        request.init_scripts.push_back(build_bridge_script(record.label == "zorlet"));
        request.interface_origin = std::string(config::service_origin());
        request.navigation_filter = [](std::string_view url) { return is_service_url(url); };
    } else {
        // A window of a built-in page shows that page and nothing else: a
        // file dropped on the full-screen overlay would otherwise load on
        // top of everything, where Esc no longer reaches the overlay.
        request.navigation_filter = [own = framework::resolve_window_url(record.url)](std::string_view url) {
            return url == own;
        };
        // The full-screen overlay shows a still screenshot: plain painting
        // serves it as fast, at a fraction of the memory.
        request.composited = !record.fullscreen;
        // The overlay covers every window. Its page shares the web process
        // of the service's pages, warm at every Alt+Q; a frame of any origin
        // that keeps that process busy makes a capture fail rather than
        // show the overlay empty (CaptureOverlay::start asks the page first),
        // and Esc or closing takes it away even when its page does not
        // answer.
        request.program_closes = true;
    }
    return p.shell->create_window(request);
}

// Only a shortcut text that does not parse fails setup; a registration the
// system refuses is reported and start-up goes on.
Done register_shortcuts(Program& p) {
    auto parsed = parse_shortcuts({kToggleZorletShortcut, kCaptureShortcut});
    if (!parsed) return std::unexpected(parsed.error());
    std::vector<platform::KeyCombo> combos;
    std::vector<std::string_view> texts = {kToggleZorletShortcut, kCaptureShortcut};
    for (std::size_t i = 0; i < parsed->size(); ++i) {
        const Shortcut& s = (*parsed)[i];
        combos.push_back(platform::KeyCombo{(s.modifiers & kModCtrl) != 0, (s.modifiers & kModShift) != 0,
                                            (s.modifiers & kModAlt) != 0, (s.modifiers & kModSuper) != 0, s.key,
                                            std::string(texts[i])});
    }
    auto shortcuts = *parsed;
    Program* program = &p;
    auto grabbed = platform::GlobalKeys::grab(combos, [program, shortcuts](std::size_t index, bool pressed) {
        handle_global_shortcut(*program->app, program->capture, shortcuts[index],
                               pressed ? ShortcutState::pressed : ShortcutState::released);
    });
    if (!grabbed) {
        report_shortcut_registration_failure(*p.app, grabbed.error());
        return kOk;
    }
    p.keys = std::move(*grabbed);
    return kOk;
}

// Windows marked for creation at start ("capture"): made by the framework,
// without the injected script or the filter. The error is the framework's.
Done create_start_windows(Program& p, const config::Configuration& configuration) {
    for (const auto& record : configuration.windows) {
        if (!record.create) continue;
        if (auto made = create_web_window(p, record, false); !made) return made;
    }
    return kOk;
}

// The setup callback. An error ends the process with "Failed to setup app: ";
// a failure to make the start windows ends it with "error while running".
//
// What the user sees keeps its order (a second start shows nothing; "main"
// is shown and focused before "zorlet" exists, and "zorlet" and "capture"
// stay hidden), but the work is ordered for speed: "main" starts loading
// before anything else is set up, and the hidden windows load their pages
// once "main" has its own. No page command can run before the main loop
// does, so the ledger and the grants are still in place before any page can
// ask for them.
Done setup(Program& p, const config::Configuration& configuration, std::string& start_windows_error) {
    auto dir = p.app->data_dir();
    if (!dir) return std::unexpected(dir.error());
    auto instance = acquire_single_instance(*dir);
    if (!instance) return std::unexpected(instance.error());
    if (std::holds_alternative<AlreadyRunning>(*instance)) {
        std::string line = std::string(kWokeRunningInstance) + dir->string() + "\n";
        std::fputs(line.c_str(), stderr);
        p.app->exit(0);
        return kOk;
    }
    p.guard = std::get<std::shared_ptr<InstanceGuard>>(*instance);
    p.watcher = start_activation_watcher(*p.app, p.guard);

    const config::WindowRecord* main_record = configuration.find_window("main");
    if (!main_record) return std::unexpected(std::string(kWorkspaceWindowMissing));
    if (auto made = create_web_window(p, *main_record, true); !made) return made;
    (void)p.app->windows().set_focus("main");

    run_startup_steps(p.steps, *p.app);

    if (auto made = create_start_windows(p, configuration); !made) {
        start_windows_error = made.error();
        return made;
    }
    const config::WindowRecord* zorlet_record = configuration.find_window("zorlet");
    if (!zorlet_record) return std::unexpected(std::string(kWorkspaceWindowMissing));
    if (auto made = create_web_window(p, *zorlet_record, true); !made) return made;
    return register_shortcuts(p);
}

// Every way out once the parts exist (the main loop ended by closing "main"
// or by a termination signal, or setup failed): every command's process tree
// ends at once, without waiting for the workers that ran them; the session
// workers, whose trees are gone, get the one pass in which they note it.
void leave(Program& p) {
    p.watcher.request_stop();
    run_exit_steps(p.steps, *p.app);
}

}  // namespace

int run() {
    if (auto origin = config::service_origin_status(); !origin) {
        fail_line(kRunFailed, origin.error());
        return kStartupFailedExitCode;
    }
    auto state = std::make_unique<AppState>();
    // The HTTP client and the description are built while the window system
    // and the web context start; both are in place before any window exists.
    auto client_job = std::async(std::launch::async, [] { return net::build_shared_client(); });

    DescriptionJob job;
    pthread_t description_thread;
    int description_rc = 0;
    {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kDescriptionThreadStack);
        description_rc = pthread_create(&description_thread, &attr, build_description, &job);
        pthread_attr_destroy(&attr);
        if (description_rc == 0) pthread_setname_np(description_thread, "app-context");
    }

    // Never torn down: main() ends the process as soon as run() answers.
    // A teardown would hold a closed program, and its instance lock, for as
    // long as the workers' jobs run (a request to a service that does not
    // answer takes minutes), or for ever when the wake watcher or a job waits
    // for the main loop, which no longer runs. A tool call cut short this way
    // is one that the ledger's recovery marks as interrupted at the next start.
    Program& p = *new Program;
    platform::ShellOptions options;
    options.builtin_page = [](std::string_view path) -> std::optional<std::string> {
        auto page = config::lookup_builtin_page(path);
        if (!page) return std::nullopt;
        return std::move(page->body);
    };
    options.trusted_origin = std::string(config::service_origin());
    if (!config::service_cert_path().empty()) {
        options.extra_cert_file = std::string(config::service_cert_path());
        options.extra_cert_host = service_host(config::service_origin());
    }
    Program* program = &p;
    options.on_close_request = [program](const std::string& label) {
        return on_window_close_requested(*program->app, program->capture, label);
    };
    // The process ends right after this, so only what must not outlive it.
    options.on_display_lost = [program] {
        for (const auto& step : program->steps.end_now) step();
    };
    auto shell = platform::WebShell::start(std::move(options));

    // Failures are reported in start-up order: the client, the description
    // thread, the description, the window system.
    {
        auto client = client_job.get();
        if (!client) {
            fail_line(kHttpClientFailed, client.error());
            if (description_rc == 0) pthread_join(description_thread, nullptr);
            return kStartupFailedExitCode;
        }
        state->http_client = std::move(*client);
    }
    if (description_rc != 0) {
        fail_line(kThreadFailed, util::os_error_text(description_rc));
        return kStartupFailedExitCode;
    }
    pthread_join(description_thread, nullptr);
    if (job.failed || !job.result) {
        fail_line(config::kConfigurationFailedMessage, "");
        return config::kConfigurationFailedExitCode;
    }
    const config::Configuration& configuration = *job.result;
    if (!shell) {
        fail_line(kRunFailed, shell.error());
        return kStartupFailedExitCode;
    }

    Wiring wiring = wire_features();
    p.steps = wiring.steps;
    p.shell = std::move(*shell);
    // One table: the page commands, then the framework operations.
    OperationTable commands = page_commands(wiring);
    std::vector<CommandRow> rows(commands.rows().begin(), commands.rows().end());
    for (CommandRow& row : framework_operation_rows(*p.shell, configuration)) rows.push_back(std::move(row));
    p.table = std::make_shared<const OperationTable>(std::move(rows));
    // The shortcut and a close request of the overlay are the user's own.
    p.overlay = wiring.capture;
    if (p.overlay) {
        auto overlay = p.overlay;
        p.capture.start = [overlay](App& app) { return overlay->start(app, desktop::CaptureBy::user); };
        p.capture.begin = [overlay](App&) -> Result<std::function<Done(App&)>> {
            auto id = overlay->begin(desktop::CaptureBy::user);
            if (!id) return std::unexpected(id.error());
            return [overlay, id = *id](App& app) { return overlay->open(app, id); };
        };
        p.capture.cancel = [overlay](App& app) { return overlay->cancel(app, desktop::CaptureBy::user); };
        p.capture.relayed = [overlay](App&) { overlay->relay_user_start(); };
        p.overlay->hold_escape_with([program](bool on) { hold_escape(*program, on); });
    }
    // Before any window exists, so each one carries the name.
    p.shell->set_application_name(configuration.identity.product_name);
    reserve_native_events(p.shell->events());
    p.shell->watch_in_view("main", std::string(kMainInViewEvent));
    p.app = std::make_unique<GtkApp>(*p.shell, std::move(state), platform::make_gtk_dialogs());
    // The pages' calls go straight to the router, which gives each the
    // application handle.
    p.router = std::make_unique<Router>(std::make_shared<Dispatcher>(p.table), *p.app);
    p.shell->set_call_handler(std::bind_front(&Router::route, p.router.get()));

    std::string start_windows_error;
    if (auto done = setup(p, configuration, start_windows_error); !done) {
        if (!start_windows_error.empty())
            fail_line(kRunFailed, start_windows_error);
        else
            fail_line(std::string(kSetupFailedPrefix) + done.error(), "");
        leave(p);
        return kStartupFailedExitCode;
    }
    int code = p.shell->run();
    leave(p);
    return code;
}

}  // namespace varn
