/*
 * Routes each page call through an optional access check and then the dispatcher. It answers
 * through the call's responder whenever the call is refused, has no handler or throws.
 */
#include "commands/router.hpp"

#include "config/access.hpp"
#include "util/text.hpp"

#include <exception>
#include <utility>

namespace varn {

AccessCheck default_access_check() { return &config::check_command_access; }

Router::Router(std::shared_ptr<const Dispatcher> dispatcher, AccessCheck access)
    : dispatcher_(std::move(dispatcher)), access_(std::move(access)) {}

Router::Router(std::shared_ptr<const Dispatcher> dispatcher, App& app, AccessCheck access)
    : dispatcher_(std::move(dispatcher)), access_(std::move(access)), app_(&app) {}

void Router::route(CommandCall call) const {
    // An application handle the call already carries is kept; only a missing one is filled from
    // the router.
    if (!call.app) call.app = app_;
    // The responder and name are copied before the call is moved into the dispatcher, so the
    // failure answers below can still use them.
    Responder responder = call.responder;
    const std::string name = call.name;
    try {
        if (access_) {
            if (auto refusal = access_(call.name, call.window, call.context)) {
                responder.fail(*refusal);
                return;
            }
        }
        const bool handled = dispatcher_ && dispatcher_->invoke_handler(std::move(call));
        // The name fills the "{}" of kCommandNotFoundText; a call "foo" is answered "Command foo
        // not found".
        if (!handled) responder.fail(util::fill_text(kCommandNotFoundText, {name}));
    } catch (const std::exception& e) {
        // Only the access check can get here; a call it lets fall must still
        // be answered.
        responder.fail(e.what());
    } catch (...) {
        responder.fail(kUnknownFailure);
    }
}

}  // namespace varn
