#pragma once
// Opening local files and folders and outside web addresses with the handlers
// the user's desktop has chosen.
//
// Callers decide WHAT may be opened (the folder-grant guards, the agent
// policy); this module only opens exactly the path or address it is given.
#include "core/app.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace varn::desktop {

// Answers, verbatim.
inline constexpr const char* kOpenFolderFailedPrefix = "无法打开文件夹：";
inline constexpr const char* kOpenFileStartFailedPrefix = "无法使用默认程序打开文件：";
inline constexpr const char* kOpenFileFailed = "Windows 未成功打开文件";
inline constexpr const char* kInvalidUrl = "网址无效。";
inline constexpr const char* kOnlyHttpUrls = "只允许打开 http/https 网址。";
inline constexpr const char* kBrowserStartFailedPrefix = "无法打开系统浏览器：";
inline constexpr const char* kBrowserFailed = "无法打开默认浏览器，请检查 Windows 默认浏览器设置后重试。";
inline constexpr const char* kTooManyOpens = "打开网页过于频繁，请稍后再试。";
// What went wrong, said after one of the prefixes above; the system's own
// reason (GIO's, often in English) follows in parentheses.
inline constexpr const char* kNoFolderProgram = "没有可以打开文件夹的程序";
inline constexpr const char* kFileManagerDidNotStart = "文件管理器没有启动";
inline constexpr const char* kProgramDidNotStart = "默认程序没有启动";
inline constexpr const char* kBrowserDidNotStart = "浏览器没有启动";
inline constexpr const char* kPathNotUsable = "这个路径无法交给系统打开";

// A page may turn every window.open into an outside address with no user
// action at all; past this many browser starts within one span the rest are
// refused, so a burst cannot flood the desktop with browser windows.
inline constexpr std::size_t kOutsideOpenLimit = 3;
inline constexpr std::chrono::milliseconds kOutsideOpenSpan{1000};

// Admits at most kOutsideOpenLimit starts in any kOutsideOpenSpan; any thread.
class OpenLimiter {
public:
    using Clock = std::chrono::steady_clock;
    bool admit(Clock::time_point now = Clock::now());

private:
    std::mutex mutex_;
    std::deque<Clock::time_point> recent_;
};

// The system's half: starts the default browser for an address already
// normalised and checked.
Done launch_browser(const std::string& normalised);

// A folder opens in the file manager and a file with its default program.
// The path is used as given: callers hand in the canonical path they
// authorized, so a link named like a document but leading to a program is
// opened (and was judged) as the program it is. (Linux only: the windowless
// Windows build opens web addresses alone.)
Done open_path_with_shell(const std::string& path);

// An http or https address, in its normalised form, in the default browser.
Done open_external(const std::string& url);
// The same, once `limiter` admits it; a refused start answers kTooManyOpens.
// Addresses that are not valid are refused as such and do not count.
Done open_external(const std::string& url, OpenLimiter& limiter);

}  // namespace varn::desktop
