#pragma once
// The single entry through which the pages' named commands reach native code.
//
// The names handled are exactly the rows of the operation table, matched
// byte for byte. A row that runs inline has answered when invoke_handler
// returns; a task row runs on the application's worker pool and answers from
// there; an ordered row runs on its lane's own thread, one call after the
// other in the order invoke_handler took them, and answers from there. Every
// handled call gets exactly one answer, also when an argument is refused or
// the operation throws.
#include "commands/operation_table.hpp"
#include "core/command_args.hpp"
#include "core/worker_pool.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varn {

// The answer for an operation that threw something other than a
// std::exception (a std::exception answers its own what()).
inline constexpr std::string_view kUnknownFailure = "unknown error in a desktop command";

class Dispatcher {
public:
    explicit Dispatcher(std::shared_ptr<const OperationTable> table);

    // True when the name is one of the table's commands; the call has then
    // been answered (inline) or will be (task). False leaves the call
    // unanswered: the caller answers it "Command NAME not found".
    bool invoke_handler(CommandCall call) const;

    bool handles(std::string_view name) const;
    // The names, in the order of the table.
    std::vector<std::string_view> command_names() const;

private:
    std::shared_ptr<const OperationTable> table_;
    // One thread per lane; destroyed last-in-first-out with the dispatcher,
    // after running what was queued.
    std::map<std::string, std::unique_ptr<WorkerPool>, std::less<>> lanes_;
};

}  // namespace varn
