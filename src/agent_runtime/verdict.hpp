#pragma once
// What a tool's rules decide for one call: it runs, it waits for the user's
// approval, or it is refused with a text that the call's result carries (and
// the ledger keeps, byte for byte).
#include <string>
#include <utility>

namespace varn::agent_runtime {

struct Verdict {
    enum class Kind { allow, ask, refuse };
    Kind kind = Kind::refuse;
    // The refusal's text; empty for allow and ask.
    std::string text;

    static Verdict allow() { return Verdict{Kind::allow, {}}; }
    static Verdict ask() { return Verdict{Kind::ask, {}}; }
    static Verdict refuse(std::string text) { return Verdict{Kind::refuse, std::move(text)}; }

    bool allows() const { return kind == Kind::allow; }
    bool asks() const { return kind == Kind::ask; }
    bool refuses() const { return kind == Kind::refuse; }

    bool operator==(const Verdict&) const = default;
};

}  // namespace varn::agent_runtime
