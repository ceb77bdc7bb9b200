#include "commands/dispatcher.hpp"

#include "core/replies.hpp"

#include <exception>
#include <utility>

namespace varn {

namespace {

// Runs one row and answers, whatever its operation does: an exception
// becomes the failure's text, so nothing leaves the command boundary.
void run_row(const CommandRow& row, const CommandCall& call) noexcept {
    ArmReply reply;
    try {
        reply = row.operation->run(row.name, call);
    } catch (const std::exception& e) {
        reply = EncodedReply(std::unexpected(std::string(e.what())));
    } catch (...) {
        reply = EncodedReply(std::unexpected(std::string(kUnknownFailure)));
    }
    if (!reply) return;
    try {
        send_command_response(call.responder, std::move(*reply));
    } catch (...) {
        // The delivery itself failed; there is nobody left to tell.
    }
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<const OperationTable> table) : table_(std::move(table)) {
    if (!table_) table_ = std::make_shared<const OperationTable>();
    for (const CommandRow& row : table_->rows())
        if (row.runs == Runs::ordered && !lanes_.contains(row.lane))
            lanes_.emplace(std::string(row.lane), std::make_unique<WorkerPool>(1));
}

bool Dispatcher::handles(std::string_view name) const { return table_->find(name) != nullptr; }

std::vector<std::string_view> Dispatcher::command_names() const { return table_->names(); }

bool Dispatcher::invoke_handler(CommandCall call) const {
    const CommandRow* row = table_->find(call.name);
    if (row == nullptr) return false;
    if (row->runs == Runs::inline_call) {
        run_row(*row, call);
        return true;
    }
    // The task takes the whole call over and reads its arguments when it
    // runs; it keeps the table, and so its row, alive.
    Responder responder = call.responder;
    try {
        App* app = row->runs == Runs::task ? &app_handle_from_webview(call) : nullptr;
        auto job = [table = table_, row, call = std::move(call)]() { run_row(*row, call); };
        // A job refused is never run: its call is answered here instead.
        Done taken = app != nullptr ? app->spawn_blocking(std::move(job))
                                    : lanes_.find(row->lane)->second->submit(std::move(job));
        if (!taken) responder.fail(taken.error());
    } catch (const std::exception& e) {
        responder.fail(e.what());
    } catch (...) {
        responder.fail(kUnknownFailure);
    }
    return true;
}

}  // namespace varn
