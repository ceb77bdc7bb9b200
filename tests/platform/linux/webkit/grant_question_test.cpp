// The yes / no / cancel question that grants a program (its text explains
// 是, 否 and 取消 line by line), as GTK shows it under the test X server: its
// buttons read as the text names them, in the text's order, whatever the
// locale, and each gives the answer its name says. The keyboard starts on
// the answer that grants nothing.
#include "platform/linux/webkit/web_shell.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace varn::platform {
namespace {

using namespace std::chrono_literals;
using Choice = Dialogs::Choice;

// Runs the main loop until `done` holds or the deadline passes.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        g_main_context_iteration(nullptr, FALSE);
    }
    return true;
}

GtkDialog* shown_question() {
    GtkDialog* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it && !found; it = it->next)
        if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
            found = GTK_DIALOG(it->data);
    g_list_free(all);
    return found;
}

struct Asked {
    GtkDialog* dialog = nullptr;
    std::optional<Choice> answer;
};

// Asks, and waits for the question on the screen.
void ask(Dialogs& dialogs, Asked& asked) {
    dialogs.ask_yes_no_cancel("授权 TARVO 使用软件",
                              "是：允许打开、读取窗口控件并请求操作。\n否：仅允许打开。\n取消：不授权。",
                              [&asked](Choice c) { asked.answer = c; });
    ASSERT_TRUE(run_until([&] { return (asked.dialog = shown_question()) != nullptr; })) << "no question came up";
}

// The box that holds the question's buttons.
GtkContainer* button_box(GtkDialog* dialog) {
    return GTK_CONTAINER(gtk_widget_get_parent(gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_CANCEL)));
}

// The buttons' labels, left to right.
std::vector<std::string> labels(GtkDialog* dialog) {
    std::vector<std::string> out;
    GList* buttons = gtk_container_get_children(button_box(dialog));
    for (GList* it = buttons; it; it = it->next)
        if (GTK_IS_BUTTON(it->data)) out.emplace_back(gtk_button_get_label(GTK_BUTTON(it->data)));
    g_list_free(buttons);
    return out;
}

GtkWidget* button_named(GtkDialog* dialog, const std::string& name) {
    GtkWidget* found = nullptr;
    GList* buttons = gtk_container_get_children(button_box(dialog));
    for (GList* it = buttons; it && !found; it = it->next)
        if (GTK_IS_BUTTON(it->data) && name == gtk_button_get_label(GTK_BUTTON(it->data))) found = GTK_WIDGET(it->data);
    g_list_free(buttons);
    return found;
}

TEST(GrantQuestion, ButtonsNamedAsTheTextNamesThemAndEachAnswersSo) {
    // In a locale other than Chinese: GTK's own button texts would follow it.
    setenv("LANGUAGE", "de_DE", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
    auto dialogs = make_gtk_dialogs();
    const struct {
        const char* button;  // what the user presses; empty: closes the window
        Choice answer;
    } cases[] = {{"是", Choice::yes}, {"否", Choice::no}, {"取消", Choice::cancel}, {"", Choice::cancel}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        Asked asked;
        ASSERT_NO_FATAL_FAILURE(ask(*dialogs, asked));
        EXPECT_EQ(labels(asked.dialog), (std::vector<std::string>{"是", "否", "取消"}));
        GtkWidget* cancel = button_named(asked.dialog, "取消");
        ASSERT_NE(cancel, nullptr);
        EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(asked.dialog)), cancel) << "the keyboard starts elsewhere";
        if (*c.button) {
            GtkWidget* button = button_named(asked.dialog, c.button);
            ASSERT_NE(button, nullptr);
            gtk_button_clicked(GTK_BUTTON(button));
        } else {
            gtk_dialog_response(asked.dialog, GTK_RESPONSE_DELETE_EVENT);
        }
        ASSERT_TRUE(run_until([&] { return asked.answer.has_value(); })) << "no answer came";
        EXPECT_EQ(*asked.answer, c.answer);
        EXPECT_TRUE(run_until([] { return shown_question() == nullptr; })) << "the question stayed up";
    }
}

}  // namespace
}  // namespace varn::platform
