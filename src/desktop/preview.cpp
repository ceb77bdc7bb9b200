#include "desktop/preview.hpp"

#include "desktop/capture_layout.hpp"
#include "desktop/opener.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace varn::desktop {
namespace {

std::uint64_t unix_ms() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

Result<std::filesystem::path> write_temp_image(std::string_view prefix, std::string_view bytes) {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    auto stamp = unix_ms();
    for (int attempt = 0; attempt < 1000; ++attempt, ++stamp) {
        auto path = dir / (std::string(prefix) + std::to_string(stamp) + ".png");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(util::os_error_text(errno));
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                const int err = errno;
                ::close(fd);
                ::unlink(path.c_str());
                return std::unexpected(util::os_error_text(err));
            }
            done += static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0) {
            const int err = errno;
            ::unlink(path.c_str());
            return std::unexpected(util::os_error_text(err));
        }
        return path;
    }
    return std::unexpected(util::os_error_text(EEXIST));
}

Done preview_screenshot(const std::string& data_url) {
    if (auto ok = check_png_data_url(data_url); !ok) return ok;
    auto bytes = util::base64_decode(std::string_view(data_url).substr(kPngDataUrlPrefix.size()));
    if (!bytes) return std::unexpected(kDataUrlUndecodable);
    auto path = write_temp_image("varn-preview-", *bytes);
    if (!path) return std::unexpected(std::string(kPreviewSaveFailedPrefix) + path.error());
    return open_path_with_shell(path->string());
}

}  // namespace varn::desktop
