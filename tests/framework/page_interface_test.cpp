// Where the pieces of a long reply are cut: never inside a UTF-8 sequence,
// never longer than a piece may be, always forward.
#include "framework/page_interface.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varn::framework {
namespace {

constexpr std::size_t P = kReplyPieceBytes;

TEST(ReplyPieces, CutsBeforeASequenceThatCrossesTheLimit) {
    const std::string a(P, 'a');
    struct Case {
        const char* what;
        std::string text;
        std::size_t end;
    } cases[] = {
        {"short text", "你好", 6},
        {"exactly one piece", a, P},
        {"ASCII past the limit", a + "b", P},
        {"a sequence starting at the limit", a + "你", P},
        {"a 2-byte sequence across it", a.substr(1) + "é", P - 1},
        {"a 3-byte sequence across it", a.substr(2) + "你", P - 2},
        {"a 4-byte sequence, 1 byte before", a.substr(1) + "𝄞", P - 1},
        {"a 4-byte sequence, 3 bytes before", a.substr(3) + "𝄞", P - 3},
        // Not UTF-8 there: cut anyway, after at most three steps back.
        {"continuation bytes only", std::string(2 * P, '\x80'), P - 3},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_piece_end(c.text, 0), c.end) << c.what;
    EXPECT_EQ(reply_piece_end("abc", 3), 3u) << "nothing left";
    EXPECT_EQ(reply_piece_end(std::string(P + 4, '\x80'), P + 1), P + 4) << "the rest fits";
}

TEST(ReplyPieces, PiecesOfMixedTextAreEachUtf8AndJoinToTheText) {
    std::string text = "\"";
    while (text.size() < 5 * P) text += "你𝄞é-";
    std::string joined;
    std::size_t pieces = 0;
    for (std::size_t from = 0; from < text.size(); ++pieces) {
        const std::size_t end = reply_piece_end(text, from);
        ASSERT_GT(end, from);
        ASSERT_LE(end - from, P);
        ASSERT_TRUE(util::is_valid_utf8(std::string_view(text).substr(from, end - from))) << "piece " << pieces;
        joined.append(text, from, end - from);
        from = end;
    }
    EXPECT_EQ(pieces, 5u + 1u);
    EXPECT_EQ(joined, text);
}

}  // namespace
}  // namespace varn::framework
