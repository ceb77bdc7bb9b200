/*
 * The page commands for the main and zorlet windows. Each one first checks that its window exists
 * and otherwise answers that window's missing text.
 */
#include "app/window_commands.hpp"

namespace varn {

Done show_main(App& app) {
    Windows& w = app.windows();
    if (!w.exists("main")) return std::unexpected(std::string(kMainWindowMissing));
    // A failed show is answered as it is, so focusing is never tried.
    if (auto shown = w.show("main"); !shown) return shown;
    return w.set_focus("main");
}

Done show_zorlet(App& app) {
    Windows& w = app.windows();
    if (!w.exists("zorlet")) return std::unexpected(std::string(kZorletWindowMissing));
    (void)w.center("zorlet");
    if (auto shown = w.show("zorlet"); !shown) return shown;
    return w.set_focus("zorlet");
}

Done hide_zorlet(App& app) {
    Windows& w = app.windows();
    if (!w.exists("zorlet")) return std::unexpected(std::string(kZorletWindowMissing));
    return w.hide("zorlet");
}

}  // namespace varn
