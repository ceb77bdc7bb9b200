#pragma once
// Every text the desktop integration answers with (opening paths and
// addresses, the capture overlay, the screen it reads, previews), verbatim:
// pages and the service's own pages show them as they are.
namespace varn::desktop {

// Opening paths and outside addresses.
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

// The screen, its layout and the screenshots' data URLs.
inline constexpr const char* kScreenSizeUnreadable = "无法读取主显示器尺寸。";
inline constexpr const char* kWindowEnumerationFailed = "Windows 窗口枚举失败。";
inline constexpr const char* kScreenshotFailed = "Windows 截图失败。";
inline constexpr const char* kDataUrlFormatInvalid = "截图数据格式无效。";
inline constexpr const char* kDataUrlUndecodable = "截图数据无法解码。";
inline constexpr const char* kDataUrlTooLarge = "截图过大。";

// The capture overlay.
inline constexpr const char* kCaptureWindowMissing = "找不到截图窗口";
// A second start while one is still opening the overlay.
inline constexpr const char* kCaptureAlreadyStarting = "截图窗口正在打开，请稍候";
// A start while the overlay is up: it is ended first (Esc, or done).
inline constexpr const char* kCaptureAlreadyShown = "截图窗口已经打开，请先完成或按 Esc 取消";
// A page's start soon after the user sent the overlay away.
inline constexpr const char* kCaptureJustCancelled = "截图刚被取消，请稍后再试";
// The overlay's page did not come to listen for the screenshot in time (or
// could not be waited for); the overlay stays hidden rather than empty.
inline constexpr const char* kCapturePageNotReady = "截图窗口尚未就绪，请稍后再试";
inline constexpr const char* kLayoutTaskFailed = "窗口识别任务失败：";
// The line on standard error when the scan before the overlay failed.
inline constexpr const char* kPreScanFailedLine = "VARN capture native pre-scan failed: ";

// Previews of a screenshot.
inline constexpr const char* kPreviewSaveFailedPrefix = "无法保存截图预览：";
inline constexpr const char* kTooManyPreviews = "预览截图过于频繁，请稍后再试。";

}  // namespace varn::desktop
