// Where the keyboard goes when Zorlet, which has it, goes and a question
// comes at once, under the test X server and its window manager, with
// another program the user typed in before Zorlet came up. Hidden by the
// program (a page hides one window and shows another in the same step),
// the keyboard still counts as the program's, and the question takes it.
// Put away by the user (the shortcut, the close button), the keyboard goes
// back to the other program and stays there: the question shows without it.
#include "platform/linux/webkit/web_shell.hpp"

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace varn::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the main loop until `done` holds or `limit` passes.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    return true;
}

// Runs the main loop for `span`; false at the first moment `happened` holds.
bool never_within(std::chrono::milliseconds span, const std::function<bool()>& happened) {
    return !spin_until(happened, span);
}

// The window manager's word on the window with the keyboard.
Window active_window() {
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window active = None;
    if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW,
                           &type, &format, &count, &after, &data) == Success &&
        data && count == 1)
        active = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    return active;
}

// The question on the screen, or null.
GtkWidget* shown_question() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it && !found; it = it->next)
        if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data)))
            found = GTK_WIDGET(it->data);
    g_list_free(all);
    return found;
}

Window x_id(GtkWidget* window) {
    GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
    return gdk ? GDK_WINDOW_XID(gdk) : None;
}

// Another program the user types in: a window of its own, until its stdin
// closes.
struct Typist {
    GPid pid = 0;
    int input = -1;
    Window id = None;

    Typist() {
        gchar* argv[] = {const_cast<gchar*>(VARN_X_HELPER), const_cast<gchar*>("typist"),
                         const_cast<gchar*>("another program"), nullptr};
        int output = -1;
        if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &pid, &input, &output,
                                      nullptr, nullptr))
            return;
        // It says "shown <id>" once its window is there.
        std::string said;
        char c;
        while (said.find('\n') == std::string::npos && ::read(output, &c, 1) == 1) said += c;
        ::close(output);
        if (said.starts_with("shown ")) id = std::strtoul(said.c_str() + 6, nullptr, 10);
    }
    ~Typist() {
        if (input >= 0) ::close(input);
        if (pid > 0) g_spawn_close_pid(pid);
    }
    // The user clicks into it.
    void turn_to() const {
        const std::string id_text = std::to_string(id);
        gchar* argv[] = {const_cast<gchar*>("xdotool"), const_cast<gchar*>("windowactivate"),
                         const_cast<gchar*>("--sync"), const_cast<gchar*>(id_text.c_str()), nullptr};
        g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
};

TEST(Front, AQuestionRightAfterZorletWentTakesTheKeyboardOnlyWhenTheProgramHidItNotTheUser) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under tools/test-env.sh)";
    ShellOptions options;
    options.builtin_page = [](std::string_view) -> std::optional<std::string> {
        return std::string("<!doctype html><meta charset=utf-8><body>");
    };
    auto started = WebShell::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    auto& shell = **started;
    for (const char* label : {"main", "zorlet"}) {
        WindowCreate w;
        w.spec.label = label;
        w.spec.title = label;
        w.spec.url = std::string(label) + ".html";
        w.spec.visible = false;
        w.spec.always_on_top = std::string(label) == "zorlet";
        ASSERT_TRUE(shell.create_window(w));
    }
    Windows& windows = shell.windows();
    auto dialogs = make_gtk_dialogs();
    ASSERT_TRUE(windows.show("main"));
    ASSERT_TRUE(spin_until([&] { return windows.is_focused("main").value_or(false); })) << "main never came up";

    Typist typist;
    ASSERT_NE(typist.id, None) << "the other program did not come up";
    const struct {
        const char* what;
        bool by_user;
    } cases[] = {{"put away by the user", true}, {"hidden by the program", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        typist.turn_to();
        ASSERT_TRUE(spin_until([&] { return active_window() == typist.id; })) << "the other program has no keyboard";
        ASSERT_TRUE(windows.show("zorlet"));
        ASSERT_TRUE(windows.set_focus("zorlet"));
        ASSERT_TRUE(spin_until([&] { return windows.is_focused("zorlet").value_or(false); }))
            << "Zorlet never took the keyboard";

        ASSERT_TRUE(c.by_user ? windows.put_away("zorlet") : windows.hide("zorlet"));
        std::optional<Dialogs::Choice> answer;
        dialogs->ask_yes_no_cancel("a question", "asked at once", [&](Dialogs::Choice a) { answer = a; });
        GtkWidget* question = nullptr;
        ASSERT_TRUE(spin_until([&] { return (question = shown_question()) != nullptr; })) << "no question came up";
        const Window asked_in = x_id(question);
        const auto ours = [&] {
            const Window active = active_window();
            return active == asked_in || windows.is_focused("main").value_or(false) ||
                   windows.is_focused("zorlet").value_or(false);
        };
        if (c.by_user) {
            EXPECT_TRUE(spin_until([&] { return active_window() == typist.id; }))
                << "the keyboard did not go back to the other program";
            EXPECT_TRUE(never_within(1500ms, ours)) << "the question took the keyboard from the other program";
        } else {
            EXPECT_TRUE(spin_until([&] { return active_window() == asked_in; })) << "the question has no keyboard";
        }
        gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(spin_until([&] { return answer.has_value() && shown_question() == nullptr; }))
            << "the question stayed up";
    }
}

}  // namespace
}  // namespace varn::platform
