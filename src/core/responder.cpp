/*
 * Keeps the one-answer rule in a shared slot. send sets answered and takes the delivery function
 * under the mutex, then calls it after unlocking.
 */
#include "core/responder.hpp"

#include "json/json.hpp"

#include <mutex>
#include <utility>

namespace varn {

struct Responder::Slot {
    std::mutex mutex;
    Deliver deliver;
    bool answered = false;
};

Responder::Responder() : Responder(Deliver{}) {}

Responder::Responder(Deliver deliver) : slot_(std::make_shared<Slot>()) { slot_->deliver = std::move(deliver); }

bool Responder::send(Answer answer) const {
    Deliver deliver;
    {
        std::lock_guard lock(slot_->mutex);
        if (slot_->answered) return false;
        slot_->answered = true;
        // Taking the function out, rather than only setting the flag, releases its captures once
        // this delivery ends.
        deliver = std::exchange(slot_->deliver, nullptr);
    }
    if (deliver) deliver(std::move(answer));
    return true;
}

bool Responder::succeed(std::string json_text) const { return send(Answer{true, std::move(json_text)}); }

bool Responder::fail(std::string_view message) const {
    return send(Answer{false, json::dump(json::Value(std::string(message)))});
}

bool Responder::answered() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->answered;
}

}  // namespace varn
