#include "support/files.hpp"
#include "util/base64.hpp"
#include "util/os_file.hpp"
#include "util/sha256.hpp"
#include "util/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace varn::util {
namespace {

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        const auto enc = base64_encode(bytes);
        auto dec = base64_decode(enc);
        ASSERT_TRUE(dec.has_value()) << i;
        EXPECT_EQ(*dec, bytes);
        EXPECT_EQ(*base64_decoded_size(enc), bytes.size());
        bytes.push_back(static_cast<char>(i * 37));
    }
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
}

TEST(Base64, StrictDecoding) {
    const char* bad[] = {
        "Zm9",  "Zm9v=", "Zm=v", "Zm8",  "Zm9v YmFy", "Zm9v\nYmFy",
        "Zg",   "Z===",  "====", "Zm9-", "Zm9_",  // url-safe alphabet
        "Zm9=",                                   // non-zero padding bits (canonical form is Zm8=)
        "Zh==",                                   // non-zero padding bits (canonical form is Zg==)
    };
    for (const char* b : bad) EXPECT_FALSE(base64_decode(b).has_value()) << b;
    EXPECT_EQ(*base64_decode(""), "");
    EXPECT_EQ(*base64_decode("Zg=="), "f");
}

TEST(Base64, CheckedPathAgreesWithTheStrictCodec) {
    // The path the 50 MiB bodies take: checked first, sized, then coded into
    // buffers written once.
    std::string bytes;
    for (int n = 0; n < 64; ++n) {
        std::string encoded(base64_encoded_size(bytes.size()), '\0');
        base64_encode_to(bytes, encoded.data());
        EXPECT_EQ(encoded, base64_encode(bytes)) << n;
        ASSERT_TRUE(is_canonical_base64(encoded)) << encoded;
        EXPECT_EQ(base64_decode_checked(encoded), bytes) << n;
        bytes += static_cast<char>(n * 37 + 11);
    }
    for (std::string text : {"aGk=\n", "aGk", "-_8=", "aGl=", "aR==", "a===", "====", "aGk=aGk=", " aGk", "Zm=v",
                             "Zm9v=", "Zh==", "Zm9="}) {
        EXPECT_FALSE(is_canonical_base64(text)) << text;
        EXPECT_FALSE(base64_decode(text)) << text;
    }
}

TEST(Sha256, KnownDigestsAndOpenFilesReadInBlocks) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // A file of a few blocks and a piece, hashed from its open descriptor (as
    // a granted program is), from where the descriptor stands to the end.
    testing::TempDir dir("varn-sha256");
    std::string bytes;
    for (std::size_t i = 0; i < 3 * 65536 + 5; ++i) bytes += static_cast<char>(i * 131 + 7);
    std::ofstream(dir.path() / "blocks", std::ios::binary) << bytes;
    Fd fd(open_for_reading(dir.path() / "blocks"));
    ASSERT_GE(fd.get(), 0);
    EXPECT_EQ(sha256_fd_hex(fd.get()), sha256_hex(bytes));
    EXPECT_EQ(sha256_fd_hex(fd.get()), sha256_hex(""));
}

}  // namespace
}  // namespace varn::util
