/*
 * Kept as inline constexpr string_views, so each text is one object across all translation units
 * and is only copied when a caller turns it into a std::string. Several are prefixes that callers
 * complete by appending the origin or the client's error text. The "struct ... with N elements"
 * names are passed to the JSON record readers so their type and length errors name the record.
 * kBodyLimit is checked against decoded request and upload sizes and also set as the client's
 * maximum reply size.
 */
#pragma once
// Every text the cloud bridge and the browser login answer pages with, and
// the limits those texts name. Texts are verbatim: pages and the service's
// own pages compare some of them.
#include <chrono>
#include <cstddef>
#include <string_view>

namespace varn::cloud {

// Bodies each way: 50 × 1,048,576 bytes ("50 MB" in the texts). Equal passes.
inline constexpr std::size_t kBodyLimit = 52'428'800;

// Requests and multipart uploads.
inline constexpr std::string_view kInvalidMethod = "invalid HTTP method";
// A name outside the token set, or longer than 65535 bytes, once the dropped names are skipped.
inline constexpr std::string_view kInvalidHeaderName = "invalid HTTP header name";
// A value holding a control byte other than tab, or DEL.
inline constexpr std::string_view kInvalidHeaderValue = "failed to parse header value";
inline constexpr std::string_view kOnlyAllows = "Desktop Cloud Bridge only allows ";  // + the service origin
// Given when the text is not canonical base64, before its size is checked.
inline constexpr std::string_view kRequestBase64Invalid = "Request body base64 is invalid.";
// Given when the decoded size is above kBodyLimit; a size of exactly 52,428,800 bytes is sent.
inline constexpr std::string_view kRequestTooLarge = "Request body exceeds the current Daziriz Edirod 50 MB limit.";
inline constexpr std::string_view kRequestFailed = "VARN cloud request failed: ";  // + the client's text
// Chosen by cloud_failure_text for a too_large failure, for uploads as well as requests.
inline constexpr std::string_view kResponseTooLarge = "Cloud response exceeds the current Daziriz Edirod 50 MB limit.";
inline constexpr std::string_view kDecodeBody = "error decoding response body";
inline constexpr std::string_view kUploadBase64Invalid = "Uploaded file base64 is invalid.";
inline constexpr std::string_view kUploadTooLarge = "Upload exceeds the current Daziriz Edirod 50 MB limit.";
inline constexpr std::string_view kUploadFailed = "VARN file upload failed: ";  // + the client's text
// The answer for a content type that is_mime_type refuses.
inline constexpr std::string_view kBuilderError = "builder error";
// The filename of a file item that gives none.
inline constexpr std::string_view kDefaultFileName = "file";
inline constexpr std::string_view kClientMissing = "VARN cloud request failed: the HTTP client is not available";

// Record names in the readers' texts.
inline constexpr std::string_view kCloudRequestName = "struct CloudRequest";
// Its count matches the four fields cloud_request_from_json reads.
inline constexpr std::string_view kCloudRequestLength = "struct CloudRequest with 4 elements";
inline constexpr std::string_view kMultipartRequestName = "struct MultipartRequest";
inline constexpr std::string_view kMultipartRequestLength = "struct MultipartRequest with 4 elements";
inline constexpr std::string_view kMultipartItemName = "struct MultipartItem";
// Also used by read_item for an array of fewer than five elements.
inline constexpr std::string_view kMultipartItemLength = "struct MultipartItem with 5 elements";
inline constexpr std::string_view kBrowserStartName = "struct BrowserStart";
inline constexpr std::string_view kBrowserStartLength = "struct BrowserStart with 3 elements";

// Browser login.
inline constexpr std::string_view kLoginStartPath = "/api/tarvo/auth/browser/start";
inline constexpr std::string_view kLoginPollPath = "/api/tarvo/auth/browser/poll";
inline constexpr std::string_view kLoginPagePath = "/tarvo/desktop-login";
inline constexpr std::chrono::milliseconds kLoginRequestTimeout{20'000};
inline constexpr std::chrono::milliseconds kLoginPollPause{1'000};
inline constexpr int kLoginPollLimit = 300;

inline constexpr std::string_view kLoginUnableToStart = "Unable to start desktop login: ";  // + client text
inline constexpr std::string_view kLoginStartFailed = "Desktop login start failed: HTTP ";  // + status text
inline constexpr std::string_view kLoginInvalidScheme = "Invalid login scheme";
inline constexpr std::string_view kLoginInvalidPort = "Invalid login port";
inline constexpr std::string_view kLoginInvalidAddress = "VARN 返回了无效的桌面登录地址。";
inline constexpr std::string_view kLoginStatusFailed = "Desktop login status check failed: ";  // + client text
inline constexpr std::string_view kLoginExpired = "Desktop login request expired. Please try again.";
inline constexpr std::string_view kLoginFailed = "VOZE rizuzav login failed";
inline constexpr std::string_view kLoginTimedOut = "Timed out waiting for browser login. Please try again.";
inline constexpr std::string_view kUnknownStatus = "<unknown status code>";

}  // namespace varn::cloud
