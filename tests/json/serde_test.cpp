#include "json/serde.hpp"

#include <gtest/gtest.h>

namespace varn::json {
namespace {

Value p(const char* text) { return *parse(text); }

TEST(Serde, UnexpectedNamesTheValue) {
    struct Case {
        const char* in;
        const char* text;
    } cases[] = {
        {"5", "integer `5`"},
        {"-5", "integer `-5`"},
        {"1.5", "floating point `1.5`"},
        {"5.0", "floating point `5.0`"},
        {"null", "null"},
        {"true", "boolean `true`"},
        {"\"a\\\"b\"", "string \"a\\\"b\""},
        {"[]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases) EXPECT_EQ(unexpected(p(c.in)), c.text) << c.in;
}

TEST(Serde, IntegerWidths) {
    std::uint64_t u64 = 0;
    std::uint32_t u32 = 0;
    std::int32_t i32 = 0;
    EXPECT_FALSE(read_u64(p("18446744073709551615"), u64));
    EXPECT_EQ(u64, 18446744073709551615ull);
    EXPECT_EQ(*read_u64(p("-1"), u64), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(*read_u64(p("5000.0"), u64), "invalid type: floating point `5000.0`, expected u64");
    EXPECT_EQ(*read_u64(p("null"), u64), "invalid type: null, expected u64");
    EXPECT_EQ(*read_u32(p("4294967296"), u32), "invalid value: integer `4294967296`, expected u32");
    EXPECT_FALSE(read_u32(p("4294967295"), u32));
    EXPECT_EQ(*read_i32(p("2147483648"), i32), "invalid value: integer `2147483648`, expected i32");
    EXPECT_FALSE(read_i32(p("-2147483648"), i32));
    EXPECT_EQ(*read_i32(p("1.5"), i32), "invalid type: floating point `1.5`, expected i32");
    std::vector<std::string> list;
    EXPECT_EQ(*read_string_list(p("[\"a\",5]"), list), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(*read_string_list(p("null"), list), "invalid type: null, expected a sequence");
}

// A small record with every field kind, to exercise the shared reading steps.
struct Rec {
    std::string a;
    std::uint64_t n = 7;
    std::optional<std::string> o;
};

Fault read_rec(const Value& v, Rec& r, UnknownKeys unknown = UnknownKeys::refuse) {
    const FieldSpec fields[] = {
        {"a", [&](const Value& x) { return read_string(x, r.a); }, true},
        {"n", [&](const Value& x) { return read_u64(x, r.n); }, false},
        {"o", [&](const Value& x) { return read_optional_string(x, r.o); }, false},
    };
    RecordSpec spec{"struct Rec", "struct Rec with 3 elements", fields, unknown};
    return read_record(v, spec);
}

TEST(Serde, RecordReadingRules) {
    struct Case {
        const char* in;
        const char* error;  // nullptr: reads
    } cases[] = {
        {R"({"a":"x"})", nullptr},
        {R"({"a":"x","n":1,"o":null})", nullptr},
        {R"({})", "missing field `a`"},
        {R"({"A":"x"})", "unknown field `A`, expected one of `a`, `n`, `o`"},
        // Keys are visited in byte order: "Z" sorts before "a".
        {R"({"a":5,"Z":1})", "unknown field `Z`, expected one of `a`, `n`, `o`"},
        {R"({"a":5,"z":1})", "invalid type: integer `5`, expected a string"},
        {R"({"n":null,"a":"x"})", "invalid type: null, expected u64"},
        {R"(["x"])", nullptr},
        {R"([])", "invalid length 0, expected struct Rec with 3 elements"},
        {R"(["x",1,null,4])", "invalid length 4, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct Rec"},
        {R"(null)", "invalid type: null, expected struct Rec"},
    };
    for (const auto& c : cases) {
        Rec r;
        auto f = read_rec(p(c.in), r);
        if (c.error) {
            ASSERT_TRUE(f.has_value()) << c.in;
            EXPECT_EQ(*f, c.error) << c.in;
        } else {
            EXPECT_FALSE(f.has_value()) << c.in << ": " << f.value_or("");
        }
    }
    Rec r;
    EXPECT_FALSE(read_rec(p(R"({"a":"x","extra":[1]})"), r, UnknownKeys::skip));
    EXPECT_EQ(r.n, 7u);
}

TEST(Serde, VariantBodies) {
    std::string id;
    const FieldSpec fields[] = {{"sessionId", [&](const Value& x) { return read_string(x, id); }, true}};
    RecordSpec spec{"struct variant Input::Stop", "struct variant Input::Stop with 1 element", fields};
    const Value arr = p(R"(["stop","s",2])");
    const auto& a = arr.get_ref<const Value::array_t&>();
    EXPECT_EQ(*read_record_elements(std::span<const Value>(a.data() + 1, a.size() - 1), spec),
              "invalid length 2, expected 1 element in sequence");
    EXPECT_EQ(*read_record_members(p(R"({"operation":"stop","waitMs":1,"sessionId":"s"})"), spec, "operation"),
              "unknown field `waitMs`, expected `sessionId`");
    EXPECT_FALSE(read_record_members(p(R"({"operation":"stop","sessionId":"s"})"), spec, "operation"));
    EXPECT_EQ(id, "s");
    const std::string_view variants[] = {"start", "read", "write", "stop"};
    EXPECT_EQ(unknown_variant("Start", variants),
              "unknown variant `Start`, expected one of `start`, `read`, `write`, `stop`");
    const std::string_view two[] = {"a", "b"};
    EXPECT_EQ(one_of(two), "`a` or `b`");
}

}  // namespace
}  // namespace varn::json
