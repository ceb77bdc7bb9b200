#include "platform/linux/webkit/front.hpp"

#include "platform/linux/webkit/web_shell_internal.hpp"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include <algorithm>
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

// Shows a window above the others without giving it the keyboard.
void show_without_keyboard(GtkWidget* window) {
    const gboolean focus_on_map = gtk_window_get_focus_on_map(GTK_WINDOW(window));
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    gtk_widget_show(window);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), focus_on_map);
    if (GdkWindow* gdk = gtk_widget_get_window(window)) gdk_window_raise(gdk);
}

void present(GtkWidget* window) {
    guint32 when = GDK_CURRENT_TIME;
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk && GDK_IS_X11_WINDOW(gdk)) when = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(GTK_WINDOW(window), when);
}

}  // namespace

void stop_standing_aside(GtkWidget* window) {
    auto& aside = front().aside;
    auto it = std::find(aside.begin(), aside.end(), window);
    if (it == aside.end()) return;
    aside.erase(it);
    g_object_unref(window);
}

bool program_has_keyboard() {
    // The window manager's word on the active window; GTK's own word on
    // each window of ours where it has none.
    std::optional<Window> active;
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) {
        Display* x = GDK_DISPLAY_XDISPLAY(display);
        Atom prop = XInternAtom(x, "_NET_ACTIVE_WINDOW", True);
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        gdk_x11_display_error_trap_push(display);
        const int rc = prop == None ? BadAtom
                                    : XGetWindowProperty(x, DefaultRootWindow(x), prop, 0, 1, False, XA_WINDOW, &type,
                                                         &format, &count, &after, &data);
        gdk_x11_display_error_trap_pop_ignored(display);
        if (rc == Success && data && count == 1) active = *reinterpret_cast<Window*>(data);
        if (data) XFree(data);
    }
    bool ours = false;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it && !ours; it = it->next) {
        GtkWidget* window = GTK_WIDGET(it->data);
        GdkWindow* gdk = gtk_widget_get_window(window);
        if (active)
            ours = *active != None && gdk && GDK_IS_X11_WINDOW(gdk) && GDK_WINDOW_XID(gdk) == *active;
        else
            ours = gtk_window_is_active(GTK_WINDOW(window));
    }
    g_list_free(all);
    const auto& shown_in = front().shown_in;
    return ours ||
           (active && *active != None && std::find(shown_in.begin(), shown_in.end(), *active) != shown_in.end());
}

Question::Question(GtkWidget* asking) : keyboard_(program_has_keyboard()) {
    ++front().open;
    for (GtkWidget* window : windows_above(asking)) {
        front().aside.push_back(GTK_WIDGET(g_object_ref(window)));
        hide_in_place(window);
    }
    if (asking && keyboard_) present(asking);
}

void Question::show(GtkWidget* dialog) const {
    if (keyboard_)
        gtk_window_present(GTK_WINDOW(dialog));
    else
        show_without_keyboard(dialog);
    GdkWindow* gdk = gtk_widget_get_window(dialog);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
    auto& shown_in = front().shown_in;
    if (shown_in.size() >= kQuestionWindowsKept) shown_in.erase(shown_in.begin());
    shown_in.push_back(GDK_WINDOW_XID(gdk));
}

Question::~Question() {
    OpenQuestions& f = front();
    if (f.open > 0) --f.open;
    if (f.open > 0) return;
    const bool keyboard = program_has_keyboard();
    for (GtkWidget* window : std::exchange(f.aside, {})) {
        if (!gtk_widget_get_visible(window)) {
            if (keyboard) {
                show_in_place(window);
                present(window);
            } else {
                const gboolean focus_on_map = gtk_window_get_focus_on_map(GTK_WINDOW(window));
                gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
                show_in_place(window);
                gtk_window_set_focus_on_map(GTK_WINDOW(window), focus_on_map);
            }
        }
        g_object_unref(window);
    }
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
