#pragma once
// The single entry through which the pages' named commands reach native code.
//
// Exactly 32 names are handled, matched byte for byte. Each has its own arm
// (handle_<name>) that reads the arguments in a fixed order, calls the
// operation and encodes its result. 24 arms run inline on the caller's
// thread and have answered when invoke_handler returns; 8 run as tasks on
// the application's worker pool and answer from there. Every handled call
// gets exactly one answer, also when an argument is refused or the operation
// throws.
#include "commands/operations.hpp"
#include "core/command_args.hpp"

#include <memory>
#include <span>
#include <string_view>

namespace varn {

// The answer for an operation that threw something other than a
// std::exception (a std::exception answers its own what()).
inline constexpr std::string_view kUnknownFailure = "unknown error in a desktop command";

class Dispatcher {
public:
    explicit Dispatcher(std::shared_ptr<const Operations> operations);

    // True when the name is one of the 32 commands; the call has then been
    // answered (inline) or will be (task). False leaves the call unanswered:
    // the caller answers it "Command NAME not found".
    bool invoke_handler(CommandCall call) const;

    static bool handles(std::string_view name);
    static bool runs_as_task(std::string_view name);
    // The 32 names, in the order of the command table.
    static std::span<const std::string_view> command_names();

private:
    std::shared_ptr<const Operations> operations_;
};

}  // namespace varn
