#pragma once
// A table of inputs for one strict record reader: each case is accepted, or
// refused with exactly the reader's error text.
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace varn::test {

struct ReaderCase {
    const char* input;
    const char* error;  // nullptr: accepted
};

inline json::Value parse_input(const char* text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(json::Value());
}

template <typename Reader>
void run_reader_table(Reader reader, std::initializer_list<ReaderCase> cases) {
    for (const auto& c : cases) {
        auto r = reader(parse_input(c.input));
        if (c.error) {
            ASSERT_FALSE(r) << c.input;
            EXPECT_EQ(r.error(), c.error) << c.input;
        } else {
            EXPECT_TRUE(r) << c.input << ": " << r.error();
        }
    }
}

}  // namespace varn::test
