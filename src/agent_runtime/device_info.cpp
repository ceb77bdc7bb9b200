#include "agent_runtime/commands.hpp"
#include "agent_runtime/texts.hpp"
#include "util/text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace varn::agent_runtime {

namespace {

constexpr std::string_view kDeviceIdFile = "tarvo-device-id.txt";

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
}

// The whole content at once: a temporary file, fsynced, renamed over.
int write_whole(const std::filesystem::path& path, const std::string& text) {
    const std::string temp = path.string() + ".tmp";
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return errno;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return e;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) return errno;
    if (::rename(temp.c_str(), path.c_str()) != 0) return errno;
    return 0;
}

std::string computer_name() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && util::is_valid_utf8(host)) return host;
    return std::string(texts::kPlatformName);
}

}  // namespace

Result<json::Value> agent_device_info(const WindowLabel& window, App& app) {
    if (window != "main") return std::unexpected(std::string(texts::kMainWindowOnly));
    auto dir = app.data_dir();
    if (!dir) return std::unexpected(dir.error());
    const auto path = *dir / std::string(kDeviceIdFile);

    std::string id;
    if (auto content = read_file(path); content && util::is_valid_utf8(*content)) {
        std::string_view trimmed = util::trim_unicode_whitespace(*content);
        if (is_valid_id(trimmed)) id = std::string(trimmed);
    }
    if (id.empty()) {
        id = "tarvo-" + std::to_string(now_unix_ms()) + "-" + std::to_string(static_cast<std::uint32_t>(::getpid()));
        if (int e = write_whole(path, id)) return std::unexpected(util::os_error_text(e));
    }

    json::Value info = json::Value::object();
    info["appAutomationVersion"] = 1;
    info["appVersion"] = std::string(texts::kAppVersion);
    info["capabilities"] = json::Value::array(
        {"app.list", "app.launch", "app.inspect", "app.act", "wms.query", "miniapp.list", "miniapp.invoke"});
    info["deviceId"] = id;
    info["localRuntimeVersion"] = 1;
    info["name"] = computer_name() + std::string(texts::kDeviceNameSuffix);
    info["platform"] = std::string(texts::kPlatformName);
    info["shellInputVersion"] = 1;
    info["shellPromptVersion"] = 1;
    info["shellSessionVersion"] = 1;
    info["subagentExecutionVersion"] = 1;
    return info;
}

}  // namespace varn::agent_runtime
