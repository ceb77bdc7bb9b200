#pragma once
// The one-shot path back to a page's pending call.
//
// Every copy of a Responder shares one slot: the first answer takes the
// delivery function out of it and every later answer, from whatever thread,
// finds the slot empty and is dropped. "Each call gets one answer and never
// a second" therefore holds by construction rather than by care in the arms.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace varn {

// What reaches the page: on success the reply as compact JSON text, on
// failure the failure value as JSON text (always a JSON string here).
struct Answer {
    bool ok = false;
    std::string json;
};

class Responder {
public:
    using Deliver = std::function<void(Answer)>;

    // A responder whose answers go nowhere (for calls nobody waits for).
    Responder();
    explicit Responder(Deliver deliver);

    // Delivers the answer unless one was delivered before. True when this
    // answer was the one delivered. The delivery function runs on the calling
    // thread, outside the responder's lock.
    bool send(Answer answer) const;
    bool succeed(std::string json_text) const;
    // The message becomes a JSON string.
    bool fail(std::string_view message) const;

    bool answered() const;

private:
    struct Slot;
    std::shared_ptr<Slot> slot_;
};

}  // namespace varn
