// The hand-made arguments of a long reply's pieces against the same
// dictionary built by GLib: the same value, in GLib's normal form (which a
// trusted GVariant must be), at every width of the framing offsets.
#include "platform/linux/webkit/reply_apart.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varn::platform {
namespace {

// In the same order as ours: a dictionary's serialised form keeps its order.
GVariant* built_by_glib(const std::string& key, std::uint64_t call_id, const std::string& piece, bool more) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "k", g_variant_new_string(key.c_str()));
    g_variant_builder_add(&args, "{sv}", "i", g_variant_new_double(static_cast<double>(call_id)));
    g_variant_builder_add(&args, "{sv}", "r", g_variant_new_string(piece.c_str()));
    g_variant_builder_add(&args, "{sv}", "m", g_variant_new_double(more ? 1 : 0));
    return g_variant_ref_sink(g_variant_builder_end(&args));
}

TEST(ReplyApart, PieceArgumentsAreGLibsNormalForm) {
    const std::string key(48, 'a');
    struct Case {
        const char* what;
        std::string head, text;
        std::uint64_t call_id;
        bool more;
    } cases[] = {
        {"empty piece", "", "", 1, false},
        {"first piece with the flag", "1", "\"x\"", 7, true},
        {"failure flag", "0", "\"no\"", 2, false},
        // Near the widths' edges: each entry and the whole dictionary
        // cross 255 and 65535 bytes at some text length here.
        {"one-byte offsets at most", "", std::string(120, 'y'), 3, true},
        {"two-byte offsets", "", std::string(300, 'y'), 3, true},
        {"entry at 255", "", std::string(255 - 16 - 1, 'y'), 3, true},
        {"entry at 256", "", std::string(256 - 16 - 1, 'y'), 3, true},
        {"four-byte offsets", "1", std::string(70000, 'z'), 1u << 20, false},
        {"a whole piece of text", "", std::string(256u << 10, 'w'), 12, true},
        {"non-ASCII", "1", "\"你𝄞é\"", 9, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty part is given as the sender gives it: a view of nothing,
        // with no storage behind it.
        const auto part = [](const std::string& s) { return s.empty() ? std::string_view() : std::string_view(s); };
        GVariant* ours = reply_piece_arguments(key, c.call_id, part(c.head), part(c.text), c.more);
        GVariant* theirs = built_by_glib(key, c.call_id, c.head + c.text, c.more);
        EXPECT_TRUE(g_variant_is_normal_form(ours));
        EXPECT_TRUE(g_variant_equal(ours, theirs));
        // What WebKit reads: each name with its value.
        const char* text = nullptr;
        double id = 0, more = -1;
        ASSERT_TRUE(g_variant_lookup(ours, "r", "&s", &text));
        EXPECT_EQ(std::string(text), c.head + c.text);
        ASSERT_TRUE(g_variant_lookup(ours, "i", "d", &id));
        EXPECT_EQ(id, static_cast<double>(c.call_id));
        ASSERT_TRUE(g_variant_lookup(ours, "m", "d", &more));
        EXPECT_EQ(more, c.more ? 1 : 0);
        g_variant_unref(ours);
        g_variant_unref(theirs);
    }
}

// What GLib could not carry as a string goes the message's way.
TEST(ReplyApart, OnlyUtf8WithoutNulGoesApart) {
    EXPECT_TRUE(can_send_apart("\"plain\""));
    EXPECT_TRUE(can_send_apart("\"你𝄞\""));
    EXPECT_FALSE(can_send_apart(std::string("\"a\0b\"", 5)));
    EXPECT_FALSE(can_send_apart(std::string(40, 'a') + "\xFF"));
    EXPECT_FALSE(can_send_apart(std::string(40, 'a') + "\xE4\xB8"));
    EXPECT_TRUE(can_send_apart(std::string_view()));
}

// An answer that must go apart (its message answered already) goes so in
// any case: what GLib could not carry becomes U+FFFD, the rest as it was.
TEST(ReplyApart, AnyAnswerCanBeMadeToGoApart) {
    struct Case {
        const char* what;
        std::string json, sent;
    } cases[] = {
        {"UTF-8 as it is", "\"你𝄞\"", "\"你𝄞\""},
        {"empty", "", ""},
        {"a NUL byte", std::string("\"a\0b\"", 5),
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"a stray byte", "\"a\xFF\"", "\"a\xEF\xBF\xBD\""},
        {"a cut sequence at the end", "\"a\xE4\xB8", "\"a\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool ok : {true, false}) {
            const Answer sent = sendable_apart(Answer{ok, c.json});
            EXPECT_EQ(sent.ok, ok);
            EXPECT_EQ(sent.json, c.sent);
            EXPECT_TRUE(can_send_apart(sent.json));
        }
    }
}

}  // namespace
}  // namespace varn::platform
