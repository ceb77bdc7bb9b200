#pragma once
// Questions in front, and the one rule for the keyboard.
//
// A question of one of our windows (a page's alert, confirm, prompt or
// print, a chooser, the save dialog, the page's own question while it says
// one waits) opens in front: the windows of ours that stay above all others
// (Zorlet) step aside until the last open question has its answer, and then
// come back where they were (the places are kept by windows.cpp). One rule
// holds for every window the program brings forward, a question's or one a
// page asks for: it comes with the keyboard only when the keyboard is the
// program's already; otherwise it waits above the others without it, and
// every key stays where the user types. Internal to the web view layer;
// everything here runs on the main thread.
#include <gtk/gtk.h>

namespace varn::platform {

// One question of the program's, open from its making to its end: made, the
// windows that stay above `asking` (a toplevel, or null when none is known)
// step aside, and `asking` comes forward (by the keyboard rule) unless an
// earlier question is still open, in front of it; ended, the next question
// still open comes forward, or, with none left, the windows that stepped
// aside come back where they were, unless something showed them meanwhile.
class Question {
public:
    explicit Question(GtkWidget* asking);
    ~Question();
    Question(const Question&) = delete;
    Question& operator=(const Question&) = delete;

    // Whether the keyboard was the program's when the question opened.
    bool keyboard() const { return keyboard_; }
    // Shows the question's own window: with the keyboard when keyboard(),
    // else above the others without taking it.
    void show(GtkWidget* dialog) const;

private:
    GtkWidget* asking_;  // referenced, or null
    bool keyboard_;
};

// Whether the keyboard is in a window of the program's now (the window
// manager's word, where it says): a question's window that has just gone
// with its answer counts, and so does, for a moment, a window of ours that
// the program hid while it had the keyboard (note_keyboard_leaves), whatever
// the window manager gave the keyboard to meanwhile.
bool program_has_keyboard();

// Whether `window` has the keyboard: the window manager's word where it says
// (while a global key grab is active, X tells GTK the focus left, so GTK's
// own view is wrong exactly when a shortcut asks), else GTK's.
bool has_keyboard(GtkWidget* window);

// The program hides `window`, a window of its own: if it has the keyboard,
// the keyboard still counts as the program's for a moment.
void note_keyboard_leaves(GtkWidget* window);

// The user puts `window`, a window of ours, away: where the keyboard goes
// then is not the program's, whatever the program hid just before.
void forget_keyboard_left(GtkWidget* window);

// Shows `window` (where it was, when it was hidden) above the others: with
// the keyboard when `keyboard`, else without taking it.
void bring_forward(GtkWidget* window, bool keyboard);

// What a page asks for when it shows a window of ours: the window comes
// forward by the keyboard rule. While a question is open, a hidden one
// waits with the windows that stepped aside and comes back with them, and a
// shown one stays where it is while a question's own window has the
// keyboard.
void bring_forward_in_turn(GtkWidget* window);

// A window that stood aside for the questions and that something else has
// shown meanwhile: their end leaves it as it is.
void stop_standing_aside(GtkWidget* window);

// The window of ours a question without a window of its own belongs to: the
// one with the focus, else "main".
GtkWidget* asking_window();

}  // namespace varn::platform
