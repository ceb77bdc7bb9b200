#include "platform/linux/webkit/front.hpp"

#include "platform/linux/webkit/web_shell_internal.hpp"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace varn::platform {
namespace {

OpenQuestions& front() { return web_layer().questions; }

// How many of the questions' X windows are kept (OpenQuestions::shown_in).
constexpr std::size_t kQuestionWindowsKept = 16;

bool is_web_window(GtkWidget* window) {
    GtkWidget* child = GTK_IS_BIN(window) ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
    return child && WEBKIT_IS_WEB_VIEW(child);
}

// Our web windows that stay above all others, shown, other than `asking`.
std::vector<GtkWidget*> windows_above(GtkWidget* asking) {
    std::vector<GtkWidget*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next) {
        GtkWidget* window = GTK_WIDGET(it->data);
        if (window == asking || !gtk_widget_get_visible(window) || !is_web_window(window)) continue;
        GdkWindow* gdk = gtk_widget_get_window(window);
        if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ABOVE)) out.push_back(window);
    }
    g_list_free(all);
    return out;
}

void present(GtkWidget* window) {
    guint32 when = GDK_CURRENT_TIME;
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk && GDK_IS_X11_WINDOW(gdk)) when = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(GTK_WINDOW(window), when);
}

// How long the keyboard counts as the program's after it hid a window of its
// own that had it: the window manager hands the keyboard to a window of its
// choice (another program's, as likely as ours), and what the program shows
// next in the same step (a page hides Zorlet and shows "main") comes within
// this span.
constexpr auto kKeyboardLeftSpan = std::chrono::seconds(1);

// The window manager's word on the window with the keyboard (None: no
// window has it), or nothing where it says nothing.
std::optional<Window> wm_active_window() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    Atom prop = XInternAtom(x, "_NET_ACTIVE_WINDOW", True);
    if (prop == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(display);
    const int rc = XGetWindowProperty(x, DefaultRootWindow(x), prop, 0, 1, False, XA_WINDOW, &type, &format, &count,
                                      &after, &data);
    gdk_x11_display_error_trap_pop_ignored(display);
    std::optional<Window> active;
    if (rc == Success && data && count == 1) active = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    return active;
}

bool is_x_window(GtkWidget* window, Window id) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    return gdk && GDK_IS_X11_WINDOW(gdk) && GDK_WINDOW_XID(gdk) == id;
}

}  // namespace

void stop_standing_aside(GtkWidget* window) {
    auto& aside = front().aside;
    auto it = std::find(aside.begin(), aside.end(), window);
    if (it == aside.end()) return;
    aside.erase(it);
    g_object_unref(window);
}

bool has_keyboard(GtkWidget* window) {
    // A hidden window's GTK word: the window manager may still name it a
    // moment after it went.
    if (gtk_widget_get_visible(window))
        if (const auto active = wm_active_window(); active && gtk_widget_get_window(window))
            return is_x_window(window, *active);
    return gtk_window_is_active(GTK_WINDOW(window)) != FALSE;
}

bool program_has_keyboard() {
    const OpenQuestions& f = front();
    if (f.keyboard_left && std::chrono::steady_clock::now() - *f.keyboard_left < kKeyboardLeftSpan) return true;
    const auto active = wm_active_window();
    if (active && *active == None) return false;
    if (active && std::find(f.shown_in.begin(), f.shown_in.end(), *active) != f.shown_in.end()) return true;
    bool ours = false;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it && !ours; it = it->next) {
        GtkWidget* window = GTK_WIDGET(it->data);
        if (f.put_away && !gtk_widget_get_visible(window) && is_x_window(window, *f.put_away)) continue;
        ours = active ? is_x_window(window, *active) : gtk_window_is_active(GTK_WINDOW(window)) != FALSE;
    }
    g_list_free(all);
    return ours;
}

void note_keyboard_leaves(GtkWidget* window) {
    if (gtk_widget_get_visible(window) && has_keyboard(window))
        front().keyboard_left = std::chrono::steady_clock::now();
}

void forget_keyboard_left(GtkWidget* window) {
    OpenQuestions& f = front();
    f.keyboard_left.reset();
    f.put_away.reset();
    if (GdkWindow* gdk = gtk_widget_get_window(window); gdk && GDK_IS_X11_WINDOW(gdk)) f.put_away = GDK_WINDOW_XID(gdk);
}

void bring_forward(GtkWidget* window, bool keyboard) {
    if (keyboard) {
        show_in_place(window);
        present(window);
        return;
    }
    const gboolean focus_on_map = gtk_window_get_focus_on_map(GTK_WINDOW(window));
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    show_in_place(window);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), focus_on_map);
    if (GdkWindow* gdk = gtk_widget_get_window(window)) gdk_window_raise(gdk);
}

void bring_forward_in_turn(GtkWidget* window) {
    OpenQuestions& f = front();
    if (!f.open.empty()) {
        if (!gtk_widget_get_visible(window)) {
            if (std::find(f.aside.begin(), f.aside.end(), window) == f.aside.end())
                f.aside.push_back(GTK_WIDGET(g_object_ref(window)));
            return;
        }
        // A question's own window (a chooser, a dialog) keeps the keyboard
        // it has: what it was asked over comes forward when it closes.
        const auto active = wm_active_window();
        if (active && std::find(f.shown_in.begin(), f.shown_in.end(), *active) != f.shown_in.end()) return;
    }
    bring_forward(window, program_has_keyboard());
}

Question::Question(GtkWidget* asking)
    : asking_(asking ? GTK_WIDGET(g_object_ref(asking)) : nullptr), keyboard_(program_has_keyboard()) {
    OpenQuestions& f = front();
    const bool behind = !f.open.empty();
    f.open.push_back(this);
    for (GtkWidget* window : windows_above(asking)) {
        f.aside.push_back(GTK_WIDGET(g_object_ref(window)));
        hide_in_place(window);
    }
    if (asking && !behind) bring_forward(asking, keyboard_);
}

void Question::show(GtkWidget* dialog) const {
    bring_forward(dialog, keyboard_);
    GdkWindow* gdk = gtk_widget_get_window(dialog);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
    auto& shown_in = front().shown_in;
    if (shown_in.size() >= kQuestionWindowsKept) shown_in.erase(shown_in.begin());
    shown_in.push_back(GDK_WINDOW_XID(gdk));
}

Question::~Question() {
    OpenQuestions& f = front();
    std::erase(f.open, this);
    GtkWidget* asking = std::exchange(asking_, nullptr);
    if (f.ending) {
        // Nothing comes back while the program ends.
    } else if (!f.open.empty()) {
        // The next question waiting comes forward, as it would have come.
        GtkWidget* next = f.open.back()->asking_;
        if (next && gtk_widget_get_visible(next)) bring_forward(next, program_has_keyboard());
    } else {
        const bool keyboard = program_has_keyboard();
        for (GtkWidget* window : std::exchange(f.aside, {})) {
            if (!gtk_widget_get_visible(window)) bring_forward(window, keyboard);
            g_object_unref(window);
        }
    }
    if (asking) g_object_unref(asking);
}

// The toplevel of our web windows with the given role (the window label).
static GtkWidget* web_window(const char* role) {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it && !found; it = it->next) {
        GtkWidget* window = GTK_WIDGET(it->data);
        const char* r = gtk_window_get_role(GTK_WINDOW(window));
        if (r && std::strcmp(r, role) == 0 && is_web_window(window)) found = window;
    }
    g_list_free(all);
    return found;
}

GtkWidget* asking_window() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it && !found; it = it->next) {
        GtkWidget* window = GTK_WIDGET(it->data);
        if (is_web_window(window) && gtk_widget_get_visible(window) && gtk_window_is_active(GTK_WINDOW(window)))
            found = window;
    }
    g_list_free(all);
    return found ? found : web_window("main");
}

}  // namespace varn::platform
