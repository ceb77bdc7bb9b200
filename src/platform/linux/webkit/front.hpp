#pragma once
// Questions in front, and windows back where they were.
//
// A question of one of our windows (a page's alert, confirm or prompt, a
// chooser, the save dialog) opens in front: the windows of ours that stay
// above all others (Zorlet) step aside until the last open question has its
// answer, and then come back where they were. A window the program hides
// and shows again keeps its place and size; only an explicit centring moves
// it. Internal to the web view layer; everything here runs on the main
// thread.
#include <gtk/gtk.h>

namespace varn::platform {

// Whether the keyboard is in a window of the program's now (the window
// manager's word, where it says).
bool program_has_keyboard();

// A question of `asking` (a toplevel, or null when none is known) opens now:
// the windows that stay above it step aside, and `asking` comes forward
// with the keyboard if the keyboard is the program's already. It never
// takes the keyboard from another program: the user typing there goes on
// typing there. Answers whether the keyboard is the program's.
bool question_opens(GtkWidget* asking);
// Shows the question's own window: with the keyboard when `keyboard` (what
// question_opens answered), else above the others without taking it.
void show_question(GtkWidget* dialog, bool keyboard);
// One question has its answer; called before its window goes, so that an
// answer given in it counts as the keyboard being the program's. With none
// left, the windows that stepped aside come back where they were (with the
// keyboard only when it is the program's), unless something showed them
// meanwhile.
void question_ends();

// Hides a window and keeps its place and size for the next showing.
void hide_in_place(GtkWidget* window);
// Shows a window; a hidden one comes back where it was when it was hidden. A
// window shown so while it stood aside for a question no longer does: the
// question's end leaves it as it is.
void show_in_place(GtkWidget* window);
// The window's next showing does not go back to the kept place.
void forget_place(GtkWidget* window);
// Moves a window (its frame's top left corner) to x, y; a hidden one goes
// there when it is next shown.
void place_at(GtkWidget* window, int x, int y);

// The toplevel of our web windows with the given role (the window label).
GtkWidget* web_window(const char* role);
// The window of ours a question without a window of its own belongs to: the
// one with the focus, else "main".
GtkWidget* asking_window();

}  // namespace varn::platform
