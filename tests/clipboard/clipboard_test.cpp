// The clipboard against a real X server: the desktop owns CLIPBOARD and
// another client (xclip) reads exactly the bytes back.
#include "clipboard/clipboard.hpp"

#include "desktop/capture_layout.hpp"
#include "desktop/png_encoder.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <future>
#include <thread>

namespace varn::clipboard {
namespace {

// A grey 8-bit RGB image of w x h pixels, encoded as PNG with 3 bytes per pixel and a row stride
// of w*3.
std::string png_of_size(int w, int h) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3, 0x7f);
    return desktop::encode_png(rgb.data(), w, h, static_cast<std::size_t>(w) * 3,
                               {.bytes_per_pixel = 3, .msb_first = true});
}

std::string data_url(const std::string& bytes) {
    return std::string(desktop::kPngDataUrlPrefix) + util::base64_encode(bytes);
}

// Runs a shell command and returns all of its stdout. If popen fails it returns an empty string.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 65536> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

TEST(Clipboard, RefusalsNeedNoDisplay) {
    // A setter that fails the test if called. Each refusal below must happen before the clipboard
    // is reached.
    const auto never = [](std::string) -> std::expected<void, std::string> {
        ADD_FAILURE() << "the clipboard must not be touched";
        return {};
    };
    EXPECT_EQ(copy_image_to_clipboard("data:image/jpeg;base64,AAAA", never).error(), kOnlyPng);
    // The data-URL prefix match is case-sensitive, so an upper-case prefix counts as not PNG.
    EXPECT_EQ(copy_image_to_clipboard("DATA:IMAGE/PNG;BASE64,AAAA", never).error(), kOnlyPng);
    // A line break inside the base64 text makes it undecodable.
    EXPECT_EQ(copy_image_to_clipboard(std::string(desktop::kPngDataUrlPrefix) + "AA\nAA==", never).error(),
              kUndecodable);
    EXPECT_EQ(copy_image_to_clipboard(data_url(std::string(desktop::kMaxImageBytes + 1, 'x')), never).error(),
              kTooLarge);
    EXPECT_EQ(copy_image_to_clipboard(data_url("not a png at all"), never).error(),
              std::string(kCopyFailedPrefix) + "the image is not a readable PNG");
    // Busy through every try: the reason follows the failure prefix.
    const auto busy = [](std::string) -> std::expected<void, std::string> {
        return std::unexpected("the clipboard is busy");
    };
    EXPECT_EQ(copy_image_to_clipboard(data_url(png_of_size(4, 4)), busy).error(),
              std::string(kCopyFailedPrefix) + "the clipboard is busy");
}

// A PNG file made by hand: its header says `width` x `height` 8-bit RGB,
// and `rows` (each a filter byte and its pixels) are all the image data
// there is, kept in one stored deflate block.
std::string png_file(std::uint32_t width, std::uint32_t height, bool interlaced, const std::string& rows) {
    // The CRC-32 that PNG stores after each chunk, worked out bit by bit over the chunk type and
    // data.
    auto crc = [](std::string_view bytes) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    auto chunk = [&](std::string_view type, const std::string& data) {
        std::string typed = std::string(type) + data;
        return be32(static_cast<std::uint32_t>(data.size())) + typed + be32(crc(typed));
    };
    // The Adler-32 sum that zlib puts after the compressed data, taken over the raw rows.
    std::uint32_t a = 1, b = 0;
    for (unsigned char byte : rows) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    // A stored deflate block carries its length and the ones' complement of that length in 16 bits
    // each, so `rows` must stay under 65536 bytes.
    const auto len = static_cast<std::uint16_t>(rows.size());
    std::string zlib = {'\x78',
                        '\x01',
                        '\x01',
                        static_cast<char>(len & 0xFF),
                        static_cast<char>(len >> 8),
                        static_cast<char>(~len & 0xFF),
                        static_cast<char>((~len >> 8) & 0xFF)};
    zlib += rows + be32((b << 16) | a);
    // Width, height, bit depth 8, colour type 2 (RGB), compression and filter 0, then the
    // interlace flag.
    const std::string header = be32(width) + be32(height) + std::string{8, 2, 0, 0, static_cast<char>(interlaced)};
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zlib) + chunk("IEND", "");
}

// ru_maxrss is the process's peak resident size in KiB on Linux. It only grows, so a difference in
// it measures how far a call raised the peak.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(Clipboard, ImageIsReadARowAtATime) {
    std::string handed;
    const auto keep = [&](std::string png) -> std::expected<void, std::string> {
        handed = std::move(png);
        return {};
    };
    // Interlaced: the one pixel of a 1x1 image is all of the first pass.
    const std::string interlaced = png_file(1, 1, true, std::string("\0\x10\x20\x30", 4));
    ASSERT_TRUE(copy_image_to_clipboard(data_url(interlaced), keep).has_value());
    // The accepted image is handed to the setter byte for byte, not re-encoded.
    EXPECT_EQ(handed, interlaced);

    // Under a kilobyte that declares 30000 x 30000 pixels (2.7 GB of RGB):
    // refused, and the pixels were never held at once.
    handed.clear();
    // The rows give 1 + 900 bytes, far short of the first full row (1 + 90000), so decoding runs
    // out of data. The peak may rise by less than 256 MiB.
    const std::string claimed = png_file(30000, 30000, false, std::string(1 + 3 * 30000 / 100, '\0'));
    const long before = peak_rss_kib();
    EXPECT_EQ(copy_image_to_clipboard(data_url(claimed), keep).error(),
              std::string(kCopyFailedPrefix) + "the image is not a readable PNG");
    EXPECT_LT(peak_rss_kib() - before, 256L * 1024) << "KiB more at the peak";
    EXPECT_TRUE(handed.empty());
}

class GtkLoop {
public:
    // Runs GTK's main loop on its own thread. The constructor blocks until gtk_init_check has
    // answered, so ok() is settled once it returns.
    GtkLoop() {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([&ready] {
            const bool ok = gtk_init_check(nullptr, nullptr);
            ready.set_value(ok);
            if (ok) gtk_main();
        });
        ok_ = started.get();
    }
    ~GtkLoop() {
        // gtk_main_quit is queued as an idle callback so that it runs on the loop's thread. If
        // init failed, the thread has already ended and only the join is needed.
        if (ok_)
            g_idle_add(
                [](gpointer) -> gboolean {
                    gtk_main_quit();
                    return G_SOURCE_REMOVE;
                },
                nullptr);
        thread_.join();
    }
    bool ok() const { return ok_; }

private:
    std::thread thread_;
    bool ok_ = false;
};

TEST(Clipboard, AnotherClientReadsTheExactBytes) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under tools/test-env.sh)";
    // The loop has to run while the clipboard is owned, or xclip's request would get no answer.
    GtkLoop loop;
    ASSERT_TRUE(loop.ok());
    const std::string png = png_of_size(640, 480);
    ASSERT_TRUE(copy_image_to_clipboard(data_url(png)).has_value());
    // The TARGETS list has to offer image/png before the image itself is read back.
    EXPECT_NE(run("xclip -selection clipboard -t TARGETS -o").find("image/png"), std::string::npos);
    EXPECT_EQ(run("xclip -selection clipboard -t image/png -o"), png);
    // A second copy replaces the first.
    const std::string other = png_of_size(3, 2);
    ASSERT_TRUE(copy_image_to_clipboard(data_url(other)).has_value());
    EXPECT_EQ(run("xclip -selection clipboard -t image/png -o"), other);
}

}  // namespace
}  // namespace varn::clipboard
