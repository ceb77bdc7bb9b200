#include "platform/linux/webkit/front.hpp"
#include "platform/linux/webkit/web_shell_internal.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>

#include <X11/Xatom.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>

namespace varn::platform {
namespace {

// The framework's text for window operations that cannot be delivered.
constexpr std::string_view kNoWindowText = "window not found: ";

// The primary monitor's rectangle (the screen a screenshot is taken of), or
// the first monitor's; false when the display names none.
bool primary_monitor_area(GtkWidget* window, GdkRectangle& area) {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return false;
    gdk_monitor_get_geometry(monitor, &area);
    return true;
}

// Mapped and neither minimised nor withdrawn.
bool on_screen(GtkWidget* window) {
    if (!gtk_widget_get_mapped(window)) return false;
    GdkWindow* gdk = gtk_widget_get_window(window);
    return gdk && (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) == 0;
}

// A window shown with Windows::show_drawn waits for its page to draw; main
// thread only. `settle` wakes the caller once.
struct DrawnWait {
    std::promise<void> woken;
    bool settled = false;
    bool drawn = false;
    void settle(bool ok) {
        if (settled) return;
        settled = true;
        drawn = ok;
        woken.set_value();
    }
};

// The screen as it was when a window was shown with show_drawn, standing in
// for the window until its page has drawn a frame at the window's size:
// WebKit draws a page only once its window is mapped, and what a web view
// shows before that (the theme's background, an earlier frame, a frame of
// an earlier size) must never reach the screen. The copy stays on the X
// server: it is the window's X background (what the server shows the moment
// the window is mapped, before the program draws) and what the window draws
// instead of its web view. Without an X display there is no copy, and the
// window draws its web view from the start.
struct FrozenScreen {
    std::shared_ptr<DrawnWait> wait;
    Display* display = nullptr;
    Window window = 0;
    Pixmap pixmap = 0;
    cairo_surface_t* surface = nullptr;
    // Where the copy was taken, in root coordinates.
    int x = 0, y = 0;

    FrozenScreen() = default;
    FrozenScreen(const FrozenScreen&) = delete;
    FrozenScreen& operator=(const FrozenScreen&) = delete;
    // Gone before the page drew (hidden, or shown again): not drawn.
    ~FrozenScreen() {
        if (wait) wait->settle(false);
        if (surface) cairo_surface_destroy(surface);
        if (pixmap) {
            GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display);
            if (gdk) gdk_x11_display_error_trap_push(gdk);
            XSetWindowBackgroundPixmap(display, window, None);
            XFreePixmap(display, pixmap);
            if (gdk) gdk_x11_display_error_trap_pop_ignored(gdk);
        }
    }
};

constexpr const char* kFrozenKey = "varn-frozen-screen";
constexpr const char* kFrozenDrawKey = "varn-frozen-draw";

FrozenScreen* frozen_of(GtkWidget* window) {
    return static_cast<FrozenScreen*>(g_object_get_data(G_OBJECT(window), kFrozenKey));
}

void thaw(GtkWidget* window) { g_object_set_data(G_OBJECT(window), kFrozenKey, nullptr); }

// Instead of the window's own drawing (its background and the web view)
// while it is frozen.
gboolean draw_frozen(GtkWidget* window, cairo_t* cr, gpointer) {
    const FrozenScreen* frozen = frozen_of(window);
    if (!frozen || !frozen->surface) return FALSE;
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, frozen->surface, frozen->x - x, frozen->y - y);
    cairo_paint(cr);
    return TRUE;
}

// The primary monitor as the screen shows it now, copied on the X server;
// made the window's X background. False where there is no X display to
// copy from or the copy fails.
bool freeze_screen(GtkWidget* window, FrozenScreen& frozen) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    GdkRectangle area;
    if (!gdk || !GDK_IS_X11_WINDOW(gdk) || !primary_monitor_area(window, area)) return false;
    GdkDisplay* display = gdk_window_get_display(gdk);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    GdkVisual* visual = gdk_window_get_visual(gdk);
    const Window root = GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_window_get_screen(gdk)));
    // The copy is of the root window's pixels: the window must be of its depth.
    if (gdk_visual_get_depth(visual) != DefaultDepth(x, DefaultScreen(x))) return false;
    gdk_x11_display_error_trap_push(display);
    const Pixmap pixmap = XCreatePixmap(x, root, area.width, area.height, gdk_visual_get_depth(visual));
    XGCValues values{};
    values.subwindow_mode = IncludeInferiors;
    GC gc = XCreateGC(x, pixmap, GCSubwindowMode, &values);
    XCopyArea(x, root, pixmap, gc, area.x, area.y, area.width, area.height, 0, 0);
    XFreeGC(x, gc);
    XSetWindowBackgroundPixmap(x, GDK_WINDOW_XID(gdk), pixmap);
    if (gdk_x11_display_error_trap_pop(display)) {
        gdk_x11_display_error_trap_push(display);
        XSetWindowBackgroundPixmap(x, GDK_WINDOW_XID(gdk), None);
        XFreePixmap(x, pixmap);
        gdk_x11_display_error_trap_pop_ignored(display);
        return false;
    }
    frozen.display = x;
    frozen.window = GDK_WINDOW_XID(gdk);
    frozen.pixmap = pixmap;
    frozen.surface = cairo_xlib_surface_create(x, pixmap, GDK_VISUAL_XVISUAL(visual), area.width, area.height);
    frozen.x = area.x;
    frozen.y = area.y;
    return true;
}

// The page's next frame: a script that settles after the page has been drawn
// (the timer runs after the drawing that follows the animation frame), with
// the size it was drawn at. WebKit hands the drawing to the program before
// the script's answer, on the same channel.
constexpr const char* kNextFrameScript =
    "await new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));"
    "return [innerWidth, innerHeight];";
// How soon a page asked again draws once more, when its frame was not yet of
// the window's size or the question failed.
constexpr guint kAskAgainMs = 16;

void ask_drawn(WindowEntry& w, std::shared_ptr<DrawnWait> wait);

struct DrawnQuestion {
    WebShell::Impl* shell;
    std::string label;
    std::shared_ptr<DrawnWait> wait;
};

// The page's answer: at the window's size, the window shows its web view.
void on_drawn_answer(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<DrawnQuestion> question(static_cast<DrawnQuestion*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    int width = -1, height = -1;
    if (value && jsc_value_is_array(value)) {
        JSCValue* w = jsc_value_object_get_property_at_index(value, 0);
        JSCValue* h = jsc_value_object_get_property_at_index(value, 1);
        width = jsc_value_to_int32(w);
        height = jsc_value_to_int32(h);
        g_object_unref(w);
        g_object_unref(h);
    }
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    WindowEntry* w = question->shell->find(question->label);
    // Hidden or shown anew meanwhile: that settled this wait.
    if (!w || question->wait->settled) return;
    const FrozenScreen* frozen = frozen_of(w->window);
    if (!frozen || frozen->wait != question->wait) return;
    GtkWidget* view_widget = GTK_WIDGET(w->view);
    if (width == gtk_widget_get_allocated_width(view_widget) &&
        height == gtk_widget_get_allocated_height(view_widget)) {
        question->wait->settle(true);
        thaw(w->window);
        gtk_widget_queue_draw(w->window);
        return;
    }
    g_timeout_add(
        kAskAgainMs,
        [](gpointer p) -> gboolean {
            std::unique_ptr<DrawnQuestion> again(static_cast<DrawnQuestion*>(p));
            if (WindowEntry* entry = again->shell->find(again->label); entry && !again->wait->settled)
                ask_drawn(*entry, again->wait);
            return G_SOURCE_REMOVE;
        },
        question.release());
}

void ask_drawn(WindowEntry& w, std::shared_ptr<DrawnWait> wait) {
    webkit_web_view_call_async_javascript_function(w.view, kNextFrameScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_drawn_answer,
                                                   new DrawnQuestion{w.shell, w.label, std::move(wait)});
}

// Freezes the screen under the window, shows it with the focus and asks its
// page for a frame.
void show_frozen(WindowEntry& w, std::shared_ptr<DrawnWait> wait) {
    GtkWidget* window = w.window;
    if (!g_object_get_data(G_OBJECT(window), kFrozenDrawKey)) {
        g_object_set_data(G_OBJECT(window), kFrozenDrawKey, GINT_TO_POINTER(1));
        g_signal_connect(window, "draw", G_CALLBACK(draw_frozen), nullptr);
        // Hidden, the window no longer waits.
        g_signal_connect(window, "unmap", G_CALLBACK(+[](GtkWidget* widget, gpointer) { thaw(widget); }), nullptr);
    }
    auto* frozen = new FrozenScreen;
    frozen->wait = wait;
    g_object_set_data_full(G_OBJECT(window), kFrozenKey, frozen,
                           [](gpointer p) { delete static_cast<FrozenScreen*>(p); });
    if (!gtk_widget_get_visible(window)) freeze_screen(window, *frozen);
    gtk_widget_show(window);
    guint32 when = GDK_CURRENT_TIME;
    if (GdkWindow* gdk = gtk_widget_get_window(window); gdk && GDK_IS_X11_WINDOW(gdk))
        when = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(GTK_WINDOW(window), when);
    ask_drawn(w, std::move(wait));
}

void hide_entry(WindowEntry& w) {
    if (w.program_closes)
        gtk_widget_hide(w.window);
    else
        hide_in_place(w.window);
}

class ShellWindows final : public Windows {
public:
    explicit ShellWindows(WebShell::Impl& shell) : shell_(shell) {}

    bool exists(const std::string& label) override {
        return shell_.sync([&] { return shell_.find(label) != nullptr; }, false);
    }
    Done show(const std::string& label) override {
        return with(label, [](WindowEntry& w) {
            w.shell->start_deferred_load(w);
            // The full-screen overlay has no place of its own to go back to.
            if (w.program_closes)
                gtk_widget_show(w.window);
            else
                show_in_place(w.window);
        });
    }
    Done hide(const std::string& label) override {
        return with(label, [](WindowEntry& w) {
            note_keyboard_leaves(w.window);
            hide_entry(w);
        });
    }
    Done put_away(const std::string& label) override {
        return with(label, [](WindowEntry& w) {
            forget_keyboard_left(w.window);
            hide_entry(w);
        });
    }
    Done set_focus(const std::string& label) override {
        return with(label, [](WindowEntry& w) {
            w.shell->start_deferred_load(w);
            GtkWindow* win = GTK_WINDOW(w.window);
            guint32 when = GDK_CURRENT_TIME;
            GdkWindow* gdk = gtk_widget_get_window(w.window);
            if (gdk && GDK_IS_X11_WINDOW(gdk)) when = gdk_x11_get_server_time(gdk);
            gtk_window_present_with_time(win, when);
        });
    }
    Done bring_forward(const std::string& label) override {
        return with(label, [](WindowEntry& w) {
            w.shell->start_deferred_load(w);
            bring_forward_in_turn(w.window);
        });
    }
    Done center(const std::string& label) override {
        return with(label, [](WindowEntry& w) {
            GdkDisplay* display = gtk_widget_get_display(w.window);
            GdkWindow* gdk = gtk_widget_get_window(w.window);
            GdkMonitor* monitor =
                gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
            if (!monitor) monitor = gdk_display_get_monitor(display, 0);
            if (!monitor) return;
            GdkRectangle area;
            gdk_monitor_get_workarea(monitor, &area);
            int width = 0, height = 0;
            gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
            place_at(w.window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        });
    }
    Done unminimize(const std::string& label) override {
        return with(label, [](WindowEntry& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
    }
    Done set_always_on_top(const std::string& label, bool on) override {
        return with(label, [on](WindowEntry& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on); });
    }
    Done set_fullscreen(const std::string& label, bool on) override {
        return with(label, [on](WindowEntry& w) {
            GtkWindow* win = GTK_WINDOW(w.window);
            gtk_window_set_resizable(win, on || w.resizable);
            if (!on) {
                gtk_window_unfullscreen(win);
                return;
            }
            gtk_window_fullscreen(win);
            // The hidden overlay would be shown at its own size first and
            // made full screen by the window manager a moment later: its page
            // laid out and drawn twice, the first time for nothing. It takes
            // the screen's size now, so its first frame is the one that
            // stays. It has no place of its own to go back to; any other
            // window keeps its place and size for when it leaves full screen.
            if (w.program_closes && !gtk_widget_get_visible(w.window)) {
                GdkRectangle area;
                if (primary_monitor_area(w.window, area)) {
                    gtk_window_move(win, area.x, area.y);
                    gtk_window_resize(win, area.width, area.height);
                }
            }
        });
    }
    Result<bool> is_focused(const std::string& label) override {
        return query(label, [](WindowEntry& w) { return has_keyboard(w.window); });
    }
    Result<bool> is_visible(const std::string& label) override {
        return query(label, [](WindowEntry& w) { return gtk_widget_get_visible(w.window) != FALSE; });
    }
    Done emit_to(const std::string& label, const std::string& event, const json::Value& payload) override {
        shell_.emit(event, payload, label);
        return kOk;
    }
    Done emit_all(const std::string& event, const json::Value& payload) override {
        shell_.emit(event, payload, std::nullopt);
        return kOk;
    }
    Result<bool> emit_and_wait(const std::string& label, const std::string& event, const json::Value& payload,
                               std::chrono::milliseconds wait) override {
        // The page takes it on the main thread: there it can only be sent.
        if (shell_.on_main()) {
            if (auto sent = emit_to(label, event, payload); !sent) return std::unexpected(sent.error());
            return true;
        }
        auto taken = std::make_shared<std::promise<bool>>();
        std::future<bool> answer = taken->get_future();
        if (auto sent = with(label,
                             [&](WindowEntry&) {
                                 shell_.hand_over_event(label, event, payload,
                                                        [taken](bool ok) { taken->set_value(ok); });
                             });
            !sent)
            return std::unexpected(sent.error());
        return answer.wait_for(wait) == std::future_status::ready && answer.get();
    }
    Result<bool> page_listens(const std::string& label, const std::string& event,
                              std::chrono::milliseconds wait) override {
        if (auto found = with(label, [](WindowEntry& w) { w.shell->start_deferred_load(w); }); !found)
            return std::unexpected(found.error());
        // The page's listen arrives on the main thread: there it can only be
        // looked up.
        if (shell_.on_main()) return shell_.bus.listens(label, event);
        const auto until = std::chrono::steady_clock::now() + wait;
        if (!shell_.bus.wait_listening(label, event, wait)) return false;
        if (wait.count() <= 0) return true;
        // A page that listens but does not answer (its web process busy or
        // stopped) would take the event too late, and the window it fills
        // would stand empty meanwhile.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        return page_answers(label, std::clamp(left, kLeastAnswerWait, kMostAnswerWait));
    }

    Result<bool> show_drawn(const std::string& label, std::chrono::milliseconds wait) override {
        // The page draws on the main thread: there the window can only be shown.
        if (shell_.on_main()) {
            if (auto shown = show(label); !shown) return std::unexpected(shown.error());
            if (auto focused = set_focus(label); !focused) return std::unexpected(focused.error());
            return true;
        }
        auto waiting = std::make_shared<DrawnWait>();
        std::future<void> woken = waiting->woken.get_future();
        if (auto shown = with(label,
                              [&](WindowEntry& w) {
                                  w.shell->start_deferred_load(w);
                                  show_frozen(w, waiting);
                              });
            !shown)
            return std::unexpected(shown.error());
        (void)woken.wait_for(wait);
        // Not drawn in time: the window goes again, unless it was drawn
        // meanwhile. Its page may draw later; nothing shows it then.
        return shell_.sync(
            [&] {
                if (waiting->settled) return waiting->drawn;
                waiting->settle(false);
                WindowEntry* w = shell_.find(label);
                if (const FrozenScreen* frozen = w ? frozen_of(w->window) : nullptr; frozen && frozen->wait == waiting)
                    gtk_widget_hide(w->window);
                return false;
            },
            false);
    }

private:
    static constexpr std::chrono::milliseconds kLeastAnswerWait{500};
    static constexpr std::chrono::milliseconds kMostAnswerWait{2000};

    // Whether the page of `label` runs a script within `wait`; not on the
    // main thread.
    bool page_answers(const std::string& label, std::chrono::milliseconds wait) {
        auto answered = std::make_shared<std::promise<void>>();
        std::future<void> answer = answered->get_future();
        const bool asked = shell_.sync(
            [&] {
                WindowEntry* w = shell_.find(label);
                if (!w || !w->view) return false;
                webkit_web_view_evaluate_javascript(
                    w->view, "0", -1, nullptr, nullptr, nullptr,
                    [](GObject* view, GAsyncResult* result, gpointer data) {
                        std::unique_ptr<std::shared_ptr<std::promise<void>>> promise(
                            static_cast<std::shared_ptr<std::promise<void>>*>(data));
                        GError* error = nullptr;
                        if (JSCValue* value =
                                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
                            g_object_unref(value);
                        if (error) g_error_free(error);
                        (*promise)->set_value();
                    },
                    new std::shared_ptr<std::promise<void>>(answered));
                return true;
            },
            false);
        return asked && answer.wait_for(wait) == std::future_status::ready;
    }

    // After the main loop the windows are as good as gone: an operation
    // that never ran answers as for a missing window.
    template <typename F>
    Done with(const std::string& label, F f) {
        return shell_.sync(
            [&]() -> Done {
                WindowEntry* w = shell_.find(label);
                if (!w) return std::unexpected(std::string(kNoWindowText) + label);
                f(*w);
                return kOk;
            },
            Done(std::unexpected(std::string(kNoWindowText) + label)));
    }
    template <typename F>
    Result<bool> query(const std::string& label, F f) {
        return shell_.sync(
            [&]() -> Result<bool> {
                WindowEntry* w = shell_.find(label);
                if (!w) return std::unexpected(std::string(kNoWindowText) + label);
                return f(*w);
            },
            Result<bool>(std::unexpected(std::string(kNoWindowText) + label)));
    }

    WebShell::Impl& shell_;
};

}  // namespace

std::unique_ptr<Windows> make_shell_windows(WebShell::Impl& shell) { return std::make_unique<ShellWindows>(shell); }

// A window the program hides and shows again keeps its place and size; only
// an explicit centring moves it.
namespace {

constexpr const char* kPlaceKey = "varn-kept-place";

struct Place {
    int x = 0, y = 0, width = 0, height = 0;
};

void forget_place(GtkWidget* window) { g_object_set_data(G_OBJECT(window), kPlaceKey, nullptr); }

}  // namespace

void hide_in_place(GtkWidget* window) {
    if (gtk_widget_get_mapped(window)) {
        auto* place = new Place;
        gtk_window_get_position(GTK_WINDOW(window), &place->x, &place->y);
        gtk_window_get_size(GTK_WINDOW(window), &place->width, &place->height);
        g_object_set_data_full(G_OBJECT(window), kPlaceKey, place, [](gpointer p) { delete static_cast<Place*>(p); });
    }
    gtk_widget_hide(window);
}

void show_in_place(GtkWidget* window) {
    stop_standing_aside(window);
    const bool hidden = !gtk_widget_get_visible(window);
    gtk_widget_show(window);
    // GTK drops a move asked for while the window was hidden, and a window
    // manager may place a window anew each time it is mapped: the kept place
    // is asked for once the window is mapped again.
    const auto* place = static_cast<const Place*>(g_object_get_data(G_OBJECT(window), kPlaceKey));
    if (hidden && place) {
        gtk_window_resize(GTK_WINDOW(window), place->width, place->height);
        gtk_window_move(GTK_WINDOW(window), place->x, place->y);
    }
}

void place_at(GtkWidget* window, int x, int y) {
    if (gtk_widget_get_mapped(window)) {
        forget_place(window);
        gtk_window_move(GTK_WINDOW(window), x, y);
        return;
    }
    auto* place = new Place{x, y, 0, 0};
    gtk_window_get_size(GTK_WINDOW(window), &place->width, &place->height);
    g_object_set_data_full(G_OBJECT(window), kPlaceKey, place, [](gpointer p) { delete static_cast<Place*>(p); });
}

void WebShell::Impl::emit(const std::string& event, const json::Value& payload,
                          const std::optional<std::string>& target, const std::string& sender) {
    auto labels = bus.route(event, target, sender);
    if (labels.empty()) return;
    auto deliver = [this, labels, event, payload] {
        for (const auto& l : labels) deliver_event(l, event, payload);
    };
    if (on_main())
        deliver();
    else
        post(deliver);
}

void WebShell::Impl::hand_over_event(const std::string& label, const std::string& event, const json::Value& payload,
                                     std::function<void(bool)> taken) {
    const auto labels = bus.route(event, label, std::string(framework::kNativeSender));
    WindowEntry* w = find(label);
    if (std::find(labels.begin(), labels.end(), label) == labels.end() || !w || !w->view ||
        w->keys.current_key().empty()) {
        taken(false);
        return;
    }
    const std::string body = framework::event_handover_body(w->keys.current_key(), event, payload);
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(bool)>> taken(static_cast<std::function<void(bool)>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            const bool ok = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
            (*taken)(ok);
        },
        new std::function<void(bool)>(std::move(taken)));
}

void WebShell::Impl::deliver_event(const std::string& label, const std::string& event, const json::Value& payload) {
    WindowEntry* w = find(label);
    if (!w || w->keys.current_key().empty()) return;
    std::string script = framework::event_delivery_script(w->keys.current_key(), event, payload);
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

Windows& WebShell::windows() { return *impl_->window_ops; }
framework::EventBus& WebShell::events() { return impl_->bus; }

void WebShell::emit(const std::string& event, const json::Value& payload, const std::optional<std::string>& target,
                    const std::string& sender) {
    impl_->emit(event, payload, target, sender);
}

ViewState WebShell::Impl::view_state(WindowEntry& w) {
    if (!w.window || !on_screen(w.window)) return ViewState::away;
    // Every shown window of the program counts, not only those of the window
    // table: the download notice, a save dialog, a chooser, Zorlet and the
    // overlay all stand between the user and the window when they overlap
    // it. Popups (menus, tooltips) come and go with the user's own pointer.
    GdkRectangle mine;
    gdk_window_get_frame_extents(gtk_widget_get_window(w.window), &mine);
    bool covered = false;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it && !covered; it = it->next) {
        GtkWidget* other = GTK_WIDGET(it->data);
        if (other == w.window || GTK_IS_OFFSCREEN_WINDOW(other) ||
            gtk_window_get_window_type(GTK_WINDOW(other)) != GTK_WINDOW_TOPLEVEL || !on_screen(other))
            continue;
        GdkWindow* gdk = gtk_widget_get_window(other);
        if (!GDK_IS_X11_WINDOW(gdk)) continue;
        GdkRectangle theirs;
        gdk_window_get_frame_extents(gdk, &theirs);
        covered = gdk_rectangle_intersect(&mine, &theirs, nullptr);
    }
    g_list_free(all);
    if (covered) return ViewState::covered;
    // GTK's word on the focus changes with the focus events, the window
    // manager's a moment later: both must say so.
    if (!gtk_window_is_active(GTK_WINDOW(w.window)) || !has_keyboard(w.window)) return ViewState::away;
    return ViewState::in_view;
}

void WebShell::Impl::check_in_view() {
    if (!in_view_watch) return;
    InViewWatch& watch = *in_view_watch;
    WindowEntry* w = find(watch.label);
    const std::uint64_t listener =
        w && !w->keys.current_key().empty() ? bus.latest_listener(watch.label, watch.event) : 0;
    // The watched page listens only while it asks the user something that
    // must not be answered blind (the approval dialog): the program's own
    // notices wait meanwhile rather than open over it, and, should one be
    // up already, leave the screen until the answer.
    hold_download_notices(listener != 0);
    if (listener == 0) {
        watch.question.reset();
        return;
    }
    if (!watch.question && !watch.opening) {
        // Its making moves windows, which comes back here.
        watch.opening = true;
        watch.question = std::make_unique<Question>(w->window);
        watch.opening = false;
    }
    const ViewState now = view_state(*w);
    if (watch.told_listener == listener && watch.told == now) return;
    watch.told_listener = listener;
    watch.told = now;
    emit(watch.event,
         now == ViewState::covered ? json::Value(std::string(kViewCovered)) : json::Value(now == ViewState::in_view),
         watch.label);
}

void WebShell::Impl::close_for_page(WindowEntry& w, const char* what) {
    std::fprintf(stderr, "window %s: its page did not answer (%s); the program closes it\n", w.label.c_str(), what);
    const auto& hook = options.on_close_request;
    if ((!hook || !hook(w.label)) && w.window) gtk_widget_hide(w.window);
}

}  // namespace varn::platform
