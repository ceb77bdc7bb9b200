#pragma once
// What WebKit would do on its own for a page, outside the command bridge,
// and what the program does instead:
// - downloads: only the top document of the trusted origin may start one, its
//   reply must come from that origin, and each asks where to save with the
//   system's file chooser (WebKit would write into the download folder
//   unasked, from any frame); one save dialog at a time, in front of every
//   window, at most kDownloadsPerMinute from a page; the download waits
//   unread for the answer, so what is saved is the reply that was offered;
//   a download refused or failed is told to the user in a window of the
//   program's own;
// - service workers: off in every web view, because all windows share one
//   origin and one data store while the command access table tells them
//   apart by window only (a worker that one window's page registers would
//   serve the other window's documents);
// - the web data folders: private to the user, whatever the umask;
// - the top document: a frame of another origin cannot replace it (WebKit
//   lets any frame navigate the top one), and in "main" and "zorlet" a
//   load that no document started (a dropped link) cannot bring another
//   origin in;
// - drops: WebKit loads the address of a drop that no page takes in the top
//   document, and runs a javascript: one there without asking; it is given
//   no address of a drop but a file's, so a drop loads and runs nothing,
//   while a page that takes drops still gets their files and text;
// - the context menu: it offers what acts on the page's content and the
//   clipboard, nothing that opens, loads, reloads, goes through the history
//   or downloads;
// - failed loads: the page stays as it was (WebKit would replace it with its
//   own error page under the failed address);
// - redirects of the top document to about: or data:: WebKit answers them
//   inside the web process, before any policy decision is asked, with an
//   empty error document of its own committed in the page's place; the page
//   the user saw is then loaded again rather than left blank. (A redirect to
//   a file: address never commits, but WebKit ends the web process over it,
//   and the window then loads its page again as after any crash.)
// Internal to the web view layer; everything here runs on the main thread.
#include <webkit2/webkit2.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace varn::platform {

// The title of the save dialog a download opens.
inline constexpr const char* kSaveDownloadTitle = "保存文件";
// A page may open at most this many save dialogs in any minute; later
// downloads are refused until the minute has passed.
inline constexpr std::size_t kDownloadsPerMinute = 5;

// The window that tells the user of downloads refused or failed, and its lines.
inline constexpr const char* kDownloadNoticeTitle = "下载提示";
inline constexpr const char* kDownloadNoticeHeading = "有下载被拒绝或未能完成";
inline constexpr const char* kRefusedNotServicePage = "已拒绝下载：只有 VARN 服务自己的页面可以发起下载。";
inline constexpr const char* kRefusedNotFromService = "已拒绝下载：文件不是由 VARN 服务本身通过 https 送来的。";
inline constexpr const char* kRefusedDialogOpen = "已拒绝下载：另一个下载的保存对话框还在等待，请先完成它。";
inline constexpr const char* kRefusedTooMany = "已拒绝下载：此页面一分钟内最多打开 5 个保存对话框，请稍后再试。";
static_assert(kDownloadsPerMinute == 5, "kRefusedTooMany names the limit");
// The file's name, and why.
inline constexpr std::string_view kDownloadFailed = "“{}”未能下载完成：{}";

// While held, the download notice gathers its lines without showing (and
// goes from the screen if it is up); released, it shows what it gathered.
// The watched window's page holds it while it asks the user something over
// which nothing of ours may open (WebShell::watch_in_view). Idempotent.
void hold_download_notices(bool held);

// Once, before the first web view exists. `trusted_origin` is the origin
// ("https://host[:port]") whose top documents may offer downloads.
void guard_web_context(WebKitWebContext* context, std::string trusted_origin);

// Each web view, before its first load; `label` is its window's.
void guard_web_view(WebKitWebView* view, const std::string& label);

// The response stage of decide-policy: refuses attachments that anything
// but the trusted origin's top document receives, and turns the others into
// downloads that ask first. False when the response is left to the default
// handling.
bool decide_response(WebKitWebView* view, WebKitResponsePolicyDecision* decision);

// The response stage of a load of a new top document: why it is refused
// before anything of it is shown, or null. Refused: a load that a document
// of another origin than the shown one (`shown_url`), a frame of another
// origin, started; and, in a window that holds the pages of one origin
// (`held_origin`, "https://host[:port]"; empty for none), a load of another
// origin that no document started (a link dropped on the window: no
// referrer, or Sec-Fetch-Site "none") unless it is the program's own
// (`program_url`, the address the program loaded last). Loads of frames are
// not looked at here.
const char* refused_top_load(WebKitResponsePolicyDecision* decision, std::string_view shown_url,
                             std::string_view held_origin, std::string_view program_url);

// Whether a failed load of the top document left WebKit's empty error
// document in the page's place: the load had committed and failed under a
// redirect's about: or data: target.
bool left_error_document(const char* failed_uri, const GError* error);

// While it lives the process creates files 0600 and folders 0700. WebKit's
// helper processes inherit the mask when they start, and the network process
// writes the web data (local storage holds the service's access token).
class PrivateFileMask {
public:
    PrivateFileMask();
    ~PrivateFileMask();
    PrivateFileMask(const PrivateFileMask&) = delete;
    PrivateFileMask& operator=(const PrivateFileMask&) = delete;

private:
    unsigned old_;
};

}  // namespace varn::platform
