#include "core/window_commands.hpp"

namespace varn {

Done show_main(App& app) {
    Windows& w = app.windows();
    if (!w.exists("main")) return std::unexpected(std::string(kMainWindowMissing));
    if (auto shown = w.show("main"); !shown) return shown;
    return w.set_focus("main");
}

// Zorlet comes back where the user left it (centred only at its first
// showing, by its window record): pages bring it back after they or the
// program moved it aside, and a panel that jumped to the middle each time
// would undo where the user put it. Only the shortcut centres it.
Done show_zorlet(App& app) {
    Windows& w = app.windows();
    if (!w.exists("zorlet")) return std::unexpected(std::string(kZorletWindowMissing));
    if (auto shown = w.show("zorlet"); !shown) return shown;
    return w.set_focus("zorlet");
}

Done hide_zorlet(App& app) {
    Windows& w = app.windows();
    if (!w.exists("zorlet")) return std::unexpected(std::string(kZorletWindowMissing));
    return w.hide("zorlet");
}

}  // namespace varn
