// The clipboard against a real X server: the desktop owns CLIPBOARD and
// another client (xclip) reads exactly the bytes back.
#include "clipboard/clipboard.hpp"

#include "desktop/capture_layout.hpp"
#include "desktop/png_encoder.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <cstdio>
#include <future>
#include <thread>

namespace varn::clipboard {
namespace {

std::string png_of_size(int w, int h) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3, 0x7f);
    return desktop::encode_png_rgb(rgb.data(), w, h);
}

std::string data_url(const std::string& bytes) {
    return std::string(desktop::kPngDataUrlPrefix) + util::base64_encode(bytes);
}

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
    const auto never = [](std::string) -> std::expected<void, std::string> {
        ADD_FAILURE() << "the clipboard must not be touched";
        return {};
    };
    EXPECT_EQ(copy_image_to_clipboard("data:image/jpeg;base64,AAAA", never).error(), kOnlyPng);
    EXPECT_EQ(copy_image_to_clipboard("DATA:IMAGE/PNG;BASE64,AAAA", never).error(), kOnlyPng);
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

class GtkLoop {
public:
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
    GtkLoop loop;
    ASSERT_TRUE(loop.ok());
    const std::string png = png_of_size(640, 480);
    ASSERT_TRUE(copy_image_to_clipboard(data_url(png)).has_value());
    EXPECT_NE(run("xclip -selection clipboard -t TARGETS -o").find("image/png"), std::string::npos);
    EXPECT_EQ(run("xclip -selection clipboard -t image/png -o"), png);
    // A second copy replaces the first.
    const std::string other = png_of_size(3, 2);
    ASSERT_TRUE(copy_image_to_clipboard(data_url(other)).has_value());
    EXPECT_EQ(run("xclip -selection clipboard -t image/png -o"), other);
}

}  // namespace
}  // namespace varn::clipboard
