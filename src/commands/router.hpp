#pragma once
// What stands in front of the dispatcher, for the GUI and the command driver
// alike: the access check, then the dispatcher, whose table holds the page
// commands and, in the GUI program, the framework operations ("plugin:"
// keys). A refused call is answered before any argument is read; a name
// without a row is answered "Command NAME not found".
#include "commands/dispatcher.hpp"
#include "core/command_args.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varn {

inline constexpr std::string_view kCommandNotFoundText = "Command {} not found";

// Nothing when the call may run; otherwise the refusal text.
using AccessCheck = std::function<std::optional<std::string>(std::string_view key, std::string_view window_label,
                                                             std::string_view context)>;

// The built-in command access table.
AccessCheck default_access_check();

class Router {
public:
    explicit Router(std::shared_ptr<const Dispatcher> dispatcher, AccessCheck access = default_access_check());
    // The program's router: the application handle it carries is given to
    // every call that arrives without one, so whoever hands a page's call
    // over (the web view) need not know the application.
    Router(std::shared_ptr<const Dispatcher> dispatcher, App& app, AccessCheck access = default_access_check());

    // Answers the call exactly once: now (refused, not found, inline
    // commands) or later from a task.
    void route(CommandCall call) const;

private:
    std::shared_ptr<const Dispatcher> dispatcher_;
    AccessCheck access_;
    App* app_ = nullptr;
};

}  // namespace varn
