// Feeds arbitrary bytes to the strict reader, then writes and re-reads what it
// accepted: the writer's output must read back to an equal value.
#include "json/json.hpp"
#include "json/serde.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    varn::json::ParseOptions opt;
    opt.refuse_duplicate = [](varn::json::ObjectPath path, std::string_view) { return path.size() % 2 == 1; };
    auto v = varn::json::parse(text, opt);
    if (!v) return 0;
    const std::string out = varn::json::dump(*v);
    auto again = varn::json::parse(out);
    if (!again || !varn::json::equal(*v, *again) || varn::json::dump(*again) != out) std::abort();
    (void)varn::json::unexpected(*v);
    return 0;
}
