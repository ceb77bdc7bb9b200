#include "platform/linux/webkit/web_shell.hpp"

#include "config/texts.hpp"
#include "platform/linux/webkit/reply_apart.hpp"
#include "platform/linux/webkit/software_gl.hpp"
#include "platform/linux/webkit/web_shell_internal.hpp"
#include "util/text.hpp"

#include <sys/random.h>
#include <glib-unix.h>
#include <gdk/gdkx.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>

namespace varn::platform {
namespace {

std::string fresh_key() {
    unsigned char raw[24];
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// GDK ends the process with _exit when the X connection breaks (the
// session ended, the server died); the program gets its say just before.
int on_x_io_error(Display* display) {
    const WebLayerState& layer = web_layer();
    if (layer.display_lost) layer.display_lost();
    return layer.toolkit_io_error ? layer.toolkit_io_error(display) : 0;
}

void watch_display(std::function<void()> hook) {
    GdkDisplay* display = gdk_display_get_default();
    if (!hook || !display || !GDK_IS_X11_DISPLAY(display)) return;
    web_layer().display_lost = std::move(hook);
    web_layer().toolkit_io_error = XSetIOErrorHandler(on_x_io_error);
}

// A page message's reply while its handler runs. WebKit makes the
// message's script values in a JavaScript context of its own, which it lets
// go once no message has come for a while (some ten seconds) and makes anew
// for the next; its VM must not be destroyed while another lives on the main
// thread, or WebKit's allocator ends the process. So nothing of the message
// (its reply, its context) is kept past the handler, and the program makes
// no context of its own: a call not answered by then is told that its
// answer comes apart, and it does (send_reply_apart needs no script value
// here).
class MessageReply {
public:
    MessageReply(WebKitScriptMessageReply* reply, JSCContext* js) : reply_(reply), js_(js) {}
    MessageReply(const MessageReply&) = delete;
    MessageReply& operator=(const MessageReply&) = delete;

    void answer(std::string text) {
        // Handed over, not copied: a reply can be megabytes.
        auto* owned = new std::string(std::move(text));
        GBytes* bytes = g_bytes_new_with_free_func(
            owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
        JSCValue* value = jsc_value_new_string_from_bytes(js_, bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* js_;
};

// Where a call's answer goes: the message's reply while its handler runs and
// has not answered yet, else apart. Main thread only.
struct ReplyRoute {
    MessageReply* message = nullptr;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<WebShell::Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string> page;
    if (shell->options.builtin_page) page = shell->options.builtin_page(path ? path : "/");
    if (!page) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such built-in page");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new(page->data(), page->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->size()));
    webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

double js_string_length(JSCValue* value) {
    JSCValue* length = jsc_value_object_get_property(value, "length");
    const double units = jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
    g_object_unref(length);
    return units;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    MessageReply message_reply(reply, jsc_value_get_context(value));
    // Until the message is a call, each refusal is this handler's one answer.
    auto refuse = [&](std::string_view text) {
        message_reply.answer(framework::page_answer_text(Answer{false, json::dump(json::Value(std::string(text)))}));
    };
    if (!jsc_value_is_string(value)) {
        refuse("malformed bridge message: not a string");
        return TRUE;
    }
    // The length counts UTF-16 units and the UTF-8 copy is never shorter, so
    // a message over the limit is refused before any copy of it is made.
    if (js_string_length(value) > static_cast<double>(json::kPageMessageLimit)) {
        refuse(json::message_too_large_text());
        return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    auto message = framework::parse_page_message(raw ? raw : "");
    g_free(raw);
    if (!message) {
        refuse(message.error());
        return TRUE;
    }
    auto context = w->keys.context_for(message->key);
    if (!context) {
        // A frame that is not the top document of this window (an iframe, a
        // replaced document, a made-up key): no entry admits it.
        refuse(config::access_refused_text(message->call.name));
        return TRUE;
    }
    CommandCall call = std::move(message->call);
    call.window = w->label;
    call.context = std::move(*context);
    // The responder lets one answer through; this only carries it to the
    // page, on the main thread: in the message's reply while the handler
    // runs (the long ones apart all the same), else apart.
    WebShell::Impl* shell = w->shell;
    auto route = std::make_shared<ReplyRoute>(ReplyRoute{&message_reply});
    const std::uint64_t call_id = message->call_id;
    auto answer = [w, route, key = std::move(message->key), call_id](const Answer& a) {
        MessageReply* in_handler = std::exchange(route->message, nullptr);
        const bool same_document = w->view && w->keys.current_key() == key;
        if (in_handler) {
            if (a.json.size() + 1 < framework::kReplyApartBytes || !call_id) {
                in_handler->answer(framework::page_answer_text(a));
            } else if (!same_document) {
                // The document that asked is gone, and its message reply
                // with it: megabytes for nobody are not worth converting.
                in_handler->answer(std::string(framework::kReplySentApart));
            } else if (can_send_apart(a.json)) {
                in_handler->answer(std::string(framework::kReplySentApart));
                send_reply_apart(w->view, key, call_id, a);
            } else {
                in_handler->answer(framework::page_answer_text(a));
            }
            return;
        }
        // The message was told the answer comes apart. Only the page
        // interface's numbered calls wait for one; a document that is gone
        // waits for nothing.
        if (call_id && same_document) send_reply_apart(w->view, key, call_id, sendable_apart(a));
    };
    call.responder = Responder([shell, answer = std::move(answer)](Answer a) {
        if (shell->on_main())
            answer(a);
        else
            shell->post([answer, a = std::make_shared<Answer>(std::move(a))] { answer(*a); });
    });
    if (shell->on_call)
        shell->on_call(std::move(call));
    else
        call.responder.fail(config::access_refused_text(call.name));
    // Still unanswered (a worker has the call, or a dialog): the answer
    // comes apart, whenever it comes.
    if (route->message) {
        route->message = nullptr;
        message_reply.answer(std::string(framework::kReplySentApart));
    }
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    if (std::getenv("VARN_DEBUG_WEB"))
        std::fprintf(stderr, "window %s: load event %d %s\n", w->label.c_str(), static_cast<int>(event),
                     webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "");
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            w->keys.begin_load(fresh_key());
            w->shell->install_scripts(*w);
            w->load_committed = false;
            w->load_failed = false;
            break;
        case WEBKIT_LOAD_COMMITTED: {
            // WebKit's helper processes exist once a page has committed.
            w->shell->startup_mask.reset();
            const char* uri = webkit_web_view_get_uri(view);
            w->keys.commit(uri ? uri : "");
            w->shown_url = uri ? uri : "";
            w->shell->bus.clear(w->label);
            w->load_committed = true;
            break;
        }
        case WEBKIT_LOAD_FINISHED:
            if (w->keys.loading()) w->keys.abandon_load();
            // A load that failed before committing left the shown document
            // as it was.
            if (w->load_committed) {
                w->shown_good = !w->load_failed;
                if (w->shown_good) {
                    const char* uri = webkit_web_view_get_uri(view);
                    w->last_good_url = uri ? uri : "";
                    w->restoring = false;
                }
            }
            w->shell->foreground_load_ended(*w);
            break;
        default:
            break;
    }
}

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    w->keys.document_url_changed(uri ? uri : "");
    if (w->shown_good && uri && !webkit_web_view_is_loading(view)) w->last_good_url = uri;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // WebKit lets any frame navigate the top document, and a
        // navigation's own decision does not say who asked; the request of
        // the new document's response does.
        if (const char* why = refused_top_load(response, w->shown_url, w->interface_origin, w->program_load_url)) {
            WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
            const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
            std::fprintf(stderr, "window %s: load of %s refused: %s\n", w->label.c_str(), uri ? uri : "", why);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return decide_response(view, response) ? TRUE : FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Pages open nothing of their own; outside links go through the bridge.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !w->navigation_filter) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (std::getenv("VARN_DEBUG_WEB"))
        std::fprintf(stderr, "window %s: navigation to %s: %s\n", w->label.c_str(), uri ? uri : "",
                     w->navigation_filter(uri ? uri : "") ? "allowed" : "refused");
    if (!w->navigation_filter(uri ? uri : "")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    w->load_failed = true;
    if (left_error_document(uri, error)) {
        std::fprintf(stderr, "window %s: a redirect to %s replaced the page\n", w->label.c_str(), uri);
        if (!w->restoring && !w->last_good_url.empty()) {
            std::fprintf(stderr, "window %s: loading %s again\n", w->label.c_str(), w->last_good_url.c_str());
            w->restoring = true;
            // Not from inside WebKit's own failure report.
            w->shell->post([w, url = w->last_good_url] {
                if (w->view) WebShell::Impl::load(*w, url);
            });
        }
        return TRUE;
    }
    // Once a page is shown it stays as it was: WebKit's own error page would
    // replace it, under the failed address.
    const gboolean keep_page = w->keys.current_key().empty() ? FALSE : TRUE;
    // A refused navigation is not worth a line.
    if (error &&
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return keep_page;
    if (error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return keep_page;
    std::fprintf(stderr, "window %s: cannot load %s: %s\n", w->label.c_str(), uri ? uri : "",
                 error ? error->message : "");
    return keep_page;
}

gboolean on_tls_error(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags flags, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    std::fprintf(stderr, "window %s: certificate of %s not trusted (flags %u)\n", w->label.c_str(), uri ? uri : "",
                 static_cast<unsigned>(flags));
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    auto& hook = w->shell->options.on_close_request;
    return hook && hook(w->label) ? TRUE : FALSE;
}

// A modal dialog's grab makes GTK drop the window manager's close of every
// other window of its group, and WebKit's print dialog is one such (it runs
// the dialog to its answer): the close of one of our windows is its close
// request all the same.
void on_gdk_event(GdkEvent* event, gpointer data) {
    auto* shell = static_cast<WebShell::Impl*>(data);
    GtkWidget* grab = event->type == GDK_DELETE ? gtk_grab_get_current() : nullptr;
    if (grab) {
        for (auto& [label, w] : shell->windows) {
            if (!w->window || gtk_widget_get_window(w->window) != event->any.window) continue;
            if (gtk_widget_get_toplevel(grab) != w->window && on_delete(w->window, event, w.get())) return;
            break;
        }
    }
    gtk_main_do_event(event);
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    // The window is gone for good: forget it so operations answer "not found".
    w->shell->bus.clear(w->label);
    if (w->shell->process_anchor == w->view) w->shell->process_anchor = nullptr;
    w->shell->foreground_load_ended(*w);
    w->window = nullptr;
    w->view = nullptr;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    std::fprintf(stderr, "web process ended (reason %d); reloading\n", static_cast<int>(reason));
    // A crashed page comes back rather than leaving a blank window.
    const char* shown = webkit_web_view_get_uri(view);
    w->program_load_url = shown ? shown : "";
    webkit_web_view_reload(view);
    // A window that the page may not hold is taken away at once: the page
    // that comes back knows nothing of why it was shown.
    if (w->program_closes && w->window && gtk_widget_get_visible(w->window))
        w->shell->close_for_page(*w, "its web process ended");
}

// Esc reaches the page first; if the window is still shown (the same
// showing) once the page has had kEscapeGraceMs to act, the program closes
// it: a busy or hung page never holds the screen.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    if (!w->program_closes || event->keyval != GDK_KEY_Escape) return FALSE;
    struct Showing {
        WindowEntry* w;
        unsigned shown;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kEscapeGraceMs,
        [](gpointer p) -> gboolean {
            const auto* showing = static_cast<Showing*>(p);
            WindowEntry* entry = showing->w;
            if (entry->window && gtk_widget_get_visible(entry->window) && entry->shown_count == showing->shown)
                entry->shell->close_for_page(*entry, "Esc");
            return G_SOURCE_REMOVE;
        },
        new Showing{w, w->shown_count}, [](gpointer p) { delete static_cast<Showing*>(p); });
    return FALSE;
}

void on_map(GtkWidget*, gpointer data) { ++static_cast<WindowEntry*>(data)->shown_count; }

// Any change of a window's focus, showing, place or state may change
// whether the watched window is in view.
gboolean on_window_changed(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WindowEntry*>(data)->shell->check_in_view();
    return FALSE;
}

}  // namespace

WebLayerState& web_layer() {
    // Never destroyed: an X connection may break while the process ends.
    static auto* layer = new WebLayerState;
    return *layer;
}

WebShell::WebShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebShell::~WebShell() {
    for (guint id : impl_->signal_sources) g_source_remove(id);
}

std::expected<std::unique_ptr<WebShell>, std::string> WebShell::start(ShellOptions options) {
    GError* error = nullptr;
    if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
        std::string text = error ? error->message : "cannot open display";
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
    auto impl = std::make_unique<Impl>();
    impl->startup_mask.emplace();
    impl->options = std::move(options);
    impl->software_gl = gl_draws_in_software();
    impl->context = webkit_web_context_get_default();
    std::string scheme(framework::kLocalScheme);
    webkit_web_context_register_uri_scheme(impl->context, scheme.c_str(), on_scheme_request, impl.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    if (!impl->options.extra_cert_file.empty() && !impl->options.extra_cert_host.empty()) {
        GTlsCertificate* cert = g_tls_certificate_new_from_file(impl->options.extra_cert_file.c_str(), &error);
        if (cert) {
            webkit_web_context_allow_tls_certificate_for_host(impl->context, cert,
                                                              impl->options.extra_cert_host.c_str());
            g_object_unref(cert);
        } else {
            std::fprintf(stderr, "cannot read the service certificate %s: %s\n", impl->options.extra_cert_file.c_str(),
                         error ? error->message : "");
            if (error) g_error_free(error);
        }
    }
    guard_web_context(impl->context, impl->options.trusted_origin);
    watch_display(impl->options.on_display_lost);
    impl->window_ops = make_shell_windows(*impl);
    gdk_event_handler_set(on_gdk_event, impl.get(), nullptr);
    auto shell = std::unique_ptr<WebShell>(new WebShell(std::move(impl)));
    // A termination request ends the main loop like closing "main" does, so
    // the exit steps (ending every command's process tree) still run.
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        shell->impl_->signal_sources.push_back(g_unix_signal_add_full(
            G_PRIORITY_DEFAULT, signo,
            [](gpointer data) -> gboolean {
                auto* p = static_cast<std::pair<WebShell*, int>*>(data);
                p->first->exit(128 + p->second);
                return G_SOURCE_CONTINUE;
            },
            new std::pair<WebShell*, int>(shell.get(), signo),
            [](gpointer data) { delete static_cast<std::pair<WebShell*, int>*>(data); }));
    }
    return shell;
}

Done WebShell::create_window(const WindowCreate& request) {
    Impl& shell = *impl_;
    const auto& spec = request.spec;
    if (shell.windows.count(spec.label))
        return std::unexpected("a window labelled `" + spec.label + "` already exists");

    auto entry = std::make_unique<WindowEntry>();
    WindowEntry& w = *entry;
    w.shell = &shell;
    w.label = spec.label;
    w.init_scripts = request.init_scripts;
    w.interface_origin = request.interface_origin;
    w.navigation_filter = request.navigation_filter;

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w.window);
    gtk_window_set_title(win, spec.title.c_str());
    gtk_window_set_role(win, spec.label.c_str());
    int width = static_cast<int>(spec.width), height = static_cast<int>(spec.height);
    // A full-screen window that starts hidden (the capture overlay) has the
    // screen's size from the start: its page is laid out at the size it
    // shows at, not laid out and drawn again once it shows.
    if (spec.fullscreen && !spec.visible) {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
        if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
        if (monitor) {
            GdkRectangle area;
            gdk_monitor_get_geometry(monitor, &area);
            width = area.width;
            height = area.height;
        }
    }
    gtk_window_set_default_size(win, width, height);
    if (spec.min_width || spec.min_height) {
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(spec.min_width.value_or(0));
        geometry.min_height = static_cast<int>(spec.min_height.value_or(0));
        gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    w.resizable = spec.resizable;
    gtk_window_set_resizable(win, spec.resizable || spec.fullscreen);
    gtk_window_set_decorated(win, spec.decorations);
    gtk_window_set_deletable(win, spec.closable);
    gtk_window_set_keep_above(win, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
    gtk_window_set_accept_focus(win, spec.focusable);
    gtk_window_set_focus_on_map(win, spec.focus);
    if (spec.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (spec.fullscreen) gtk_window_fullscreen(win);

    w.content = webkit_user_content_manager_new();
    std::string handler(framework::kMessageHandlerName);
    std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(w.content, signal.c_str(), G_CALLBACK(on_script_message), &w);
    webkit_user_content_manager_register_script_message_handler_with_reply(w.content, handler.c_str(), nullptr);

    // One web process for every window: each more would cost as much
    // memory as the first, and start-up would wait for all of them at once.
    if (shell.process_anchor)
        w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", shell.process_anchor,
                                              "user-content-manager", w.content, nullptr));
    else
        w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context,
                                              "user-content-manager", w.content, nullptr));
    if (!shell.process_anchor) shell.process_anchor = w.view;
    w.program_closes = request.program_closes;
    g_object_unref(w.content);  // the web view holds it
    WebKitSettings* settings = webkit_web_view_get_settings(w.view);
    // A page restored from the back-forward cache would hold an expired key.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    guard_web_view(w.view, w.label);
    ask_page_dialogs_in_front(w);
    if (!request.composited || shell.software_gl)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
    g_signal_connect(w.view, "notify::uri", G_CALLBACK(on_uri_changed), &w);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
    g_signal_connect(w.view, "create", G_CALLBACK(on_create), &w);
    g_signal_connect(w.view, "load-failed", G_CALLBACK(on_load_failed), &w);
    g_signal_connect(w.view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), &w);
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
    g_signal_connect(w.window, "key-press-event", G_CALLBACK(on_key_press), &w);
    g_signal_connect(w.window, "map", G_CALLBACK(on_map), &w);
    // After GTK's own handlers, so the window's state is already the new one.
    for (const char* change :
         {"focus-in-event", "focus-out-event", "map-event", "unmap-event", "configure-event", "window-state-event"})
        g_signal_connect_after(w.window, change, G_CALLBACK(on_window_changed), &w);
    g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
    g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), &w);

    GdkRGBA background;
    if (!request.background.empty() && gdk_rgba_parse(&background, request.background.c_str())) {
        webkit_web_view_set_background_color(w.view, &background);
        // The window's own paint, before the web view has a frame to show.
        GtkCssProvider* css = gtk_css_provider_new();
        const std::string rule = "window { background-color: " + request.background + "; }";
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    gtk_widget_show(GTK_WIDGET(w.view));

    w.keys.begin_load(fresh_key());
    shell.install_scripts(w);
    shell.windows[spec.label] = std::move(entry);

    std::string url = framework::resolve_window_url(spec.url);
    if (request.load_in_background && shell.foreground_load) {
        w.deferred_url = std::move(url);
    } else {
        if (!request.load_in_background) shell.foreground_load = &w;
        Impl::load(w, url);
    }
    if (spec.visible)
        gtk_widget_show(w.window);
    else
        // A hidden window still gets its X window now, so it is there (and
        // findable) before it is first shown.
        gtk_widget_realize(w.window);
    return kOk;
}

void WebShell::set_application_name(const std::string& name) {
    g_set_application_name(name.c_str());
    gdk_set_program_class(name.c_str());
}

void WebShell::watch_in_view(std::string label, std::string event) {
    impl_->in_view_watch = InViewWatch{std::move(label), std::move(event)};
    // The window's own events say most changes at once; the look every
    // 100 ms catches what they do not (the window manager's word on the
    // focus comes a moment after GTK's) and a page that has just started
    // listening. It asks the X server nothing while the page does not listen.
    impl_->signal_sources.push_back(g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->check_in_view();
            return G_SOURCE_CONTINUE;
        },
        impl_.get()));
}

void WebShell::set_call_handler(std::function<void(CommandCall)> handler) { impl_->on_call = std::move(handler); }

int WebShell::run() {
    if (!impl_->exit_requested) {
        impl_->loop_running = true;
        gtk_main();
        impl_->loop_running = false;
    }
    // From here on no thread may touch GTK or WebKit: what workers post is dropped.
    main_queue().close();
    return impl_->exit_code;
}

void WebShell::exit(int code) {
    if (impl_->exit_requested.exchange(true)) return;
    impl_->exit_code = code;
    impl_->post([] {
        // A question left open would hold the loop's end (and the page
        // that asked) for nothing.
        cancel_open_questions();
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

bool WebShell::exit_requested() const { return impl_->exit_requested; }
void WebShell::post(std::function<void()> f) { impl_->post(std::move(f)); }
bool WebShell::on_main_thread() const { return impl_->on_main(); }

}  // namespace varn::platform
