#pragma once
// Questions in front.
//
// A question of one of our windows (a page's alert, confirm, prompt or
// print, a chooser, the save dialog) opens in front: the windows of ours
// that stay above all others (Zorlet) step aside until the last open
// question has its answer, and then come back where they were (the places
// are kept by windows.cpp). A question never takes the keyboard from
// another program: it comes with the keyboard only when the keyboard is the
// program's already. Internal to the web view layer; everything here runs
// on the main thread.
#include <gtk/gtk.h>

namespace varn::platform {

// One question of the program's, open from its making to its end: made, the
// windows that stay above `asking` (a toplevel, or null when none is known)
// step aside, and `asking` comes forward with the keyboard if the keyboard
// is the program's; ended, with no other question open, the windows that
// stepped aside come back where they were (with the keyboard only when it is
// the program's), unless something showed them meanwhile.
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
    bool keyboard_;
};

// Whether the keyboard is in a window of the program's now (the window
// manager's word, where it says), a question's window that has just gone
// with its answer included.
bool program_has_keyboard();

// A window that stood aside for the questions and that something else has
// shown meanwhile: their end leaves it as it is.
void stop_standing_aside(GtkWidget* window);

// The window of ours a question without a window of its own belongs to: the
// one with the focus, else "main".
GtkWidget* asking_window();

}  // namespace varn::platform
