#pragma once
// A verdict as the tests' tables write it: "allow", "ask", or the refusal's
// own text.
#include "agent_runtime/verdict.hpp"

#include <string>

namespace varn::testing {

inline std::string verdict_text(const agent_runtime::Verdict& verdict) {
    if (verdict.allows()) return "allow";
    if (verdict.asks()) return "ask";
    return verdict.text;
}

}  // namespace varn::testing
