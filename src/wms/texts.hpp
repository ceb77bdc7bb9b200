#pragma once
// Every text the WMS link shows, and the limits those texts speak of.
#include <chrono>
#include <cstddef>

namespace varn::wms {

// ---- The local link -------------------------------------------------------
inline constexpr const char* kWmsBaseAddress = "http://127.0.0.1:17254";
inline constexpr const char* kPathPair = "/pair";
inline constexpr const char* kPathStatus = "/api/status";
inline constexpr const char* kPathQueryStart = "/api/query/start";
inline constexpr const char* kPathQueryResults = "/api/query/results";

// From the start of connecting until the last byte of the reply body.
inline constexpr std::chrono::milliseconds kRequestTimeout{12'000};
// 2,000,000 bytes are accepted, one more is refused.
inline constexpr std::size_t kReplyBodyCap = 2'000'000;

inline constexpr const char* kCannotConnect = "无法连接本机 WMS 查询工具；请检查原软件的本地连接是否开启";
inline constexpr const char* kReadFailed = "WMS 返回读取失败";
inline constexpr const char* kReplyTooLarge = "WMS 结果超过 2MB，请缩小查询范围";
inline constexpr const char* kReplyMalformed = "WMS 返回格式错误";
inline constexpr const char* kLinkInvalid = "WMS 连接已失效，请重新连接";

// ---- The stored credential ------------------------------------------------
inline constexpr const char* kCredentialPrefix = "VARN/WMS/";
inline constexpr std::size_t kAccountIdMaxBytes = 200;
inline constexpr std::size_t kSecretMaxBytes = 4096;

inline constexpr const char* kSignInFirst = "请先登录 VARN";
inline constexpr const char* kCredentialInvalid = "WMS 连接凭据无效";
inline constexpr const char* kCannotSave = "无法安全保存 WMS 连接";
inline constexpr const char* kNotPaired = "请先在电脑访问中连接 WMS 查询 V2.0.54";
inline constexpr const char* kCredentialCorrupt = "WMS 连接凭据损坏";
// Followed by the store's own detail: a credential that could not be removed
// must not look removed.
inline constexpr const char* kCannotDelete = "无法删除 WMS 连接凭据：";

// ---- The connection command ----------------------------------------------
inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kSoftwareName = "WMS 查询 V2.0.54";
inline constexpr std::size_t kPairingCodeDigits = 8;

inline constexpr const char* kMainWindowOnly = "WMS 连接只能在 VARN 主窗口管理";
inline constexpr const char* kUnknownOperation = "未知 WMS 连接操作";
inline constexpr const char* kBadPairingCode = "请输入 WMS 本地连接窗口的 8 位连接码";
inline constexpr const char* kNoTokenReturned = "WMS 没有返回连接凭据";

// ---- The query tool -------------------------------------------------------
inline constexpr std::size_t kMaxNumbers = 50;
inline constexpr std::size_t kMaxNumberBytes = 120;
inline constexpr std::size_t kMaxPrefixBytes = 10;
inline constexpr std::chrono::seconds kPollPause{1};
// Exactly this long after the start reply still allows a status request.
inline constexpr std::chrono::seconds kWaitLimit{180};

inline constexpr const char* kEvidence = "本机 WMS 接口发起查询并回读对应单号结果";

inline constexpr const char* kInputUnreadable = "WMS 查询参数无效";
inline constexpr const char* kInputRules = "查询仅支持 1–50 个快递/出库单号，允许英数字、下划线和横线";
inline constexpr const char* kDuplicateNumbers = "查询单号不能重复";
inline constexpr const char* kQueryBusyHere = "当前 VARN 已有 WMS 查询，请等待结束";
inline constexpr const char* kWmsAlreadyRunning = "原软件已有查询正在运行，未覆盖原任务";
inline constexpr const char* kCancelledBeforeStart = "查询发起前已取消";
inline constexpr const char* kRevokedBeforeStart = "WMS 连接已撤销，未发起查询";
inline constexpr const char* kStartUnconfirmed = "未确认查询启动，不会自动重试：";
inline constexpr const char* kStoppedWaiting = "已停止等待；WMS 查询可能仍在运行，请在原软件核对";
inline constexpr const char* kRevokedWhileWaiting = "WMS 连接已撤销，停止等待；原查询可能仍在运行";
inline constexpr const char* kWaitTimedOut = "等待 WMS 超时；查询可能仍在运行，不会自动重复提交";
inline constexpr const char* kStoppedInWms = "查询已在原软件中停止";
inline constexpr const char* kNotObservedRunning =
    "没有观察到本次查询运行，不能用已有结果确认完成；请核对原软件，不会重复提交";
inline constexpr const char* kProgressMismatch = "WMS 回读进度与本次查询不一致，未确认完成";
inline constexpr const char* kResultsMissing = "WMS 结果缺失";
inline constexpr const char* kResultsIncomplete = "WMS 结果未完整对应本次单号，不能用历史结果代替";

// ---- The tool's refusal memory --------------------------------------------
inline constexpr const char* kWmsRefused =
    "本任务的 WMS 查询已拒绝、失败或结果未知；不得自动重试，请核对原软件后重新交办";

}  // namespace varn::wms
