#include "core/window_commands.hpp"

namespace varn {

// Shown as every question of the program comes (Windows::bring_forward): a
// page that brings a window forward while the user types in another program
// leaves every key there.
Done show_main(App& app) {
    Windows& w = app.windows();
    if (!w.exists("main")) return std::unexpected(std::string(kMainWindowMissing));
    return w.bring_forward("main");
}

// Zorlet comes back where the user left it (centred only at its first
// showing, by its window record): pages bring it back after they or the
// program moved it aside, and a panel that jumped to the middle each time
// would undo where the user put it. Only the shortcut centres it. While a
// question is open it waits, and comes back with the last one's answer.
Done show_zorlet(App& app) {
    Windows& w = app.windows();
    if (!w.exists("zorlet")) return std::unexpected(std::string(kZorletWindowMissing));
    return w.bring_forward("zorlet");
}

Done hide_zorlet(App& app) {
    Windows& w = app.windows();
    if (!w.exists("zorlet")) return std::unexpected(std::string(kZorletWindowMissing));
    return w.hide("zorlet");
}

}  // namespace varn
