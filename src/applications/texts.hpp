/*
 * Holds, as compile-time constants, the user-facing message texts and the size, age and count
 * limits of the application grants, the application tools and their automation script. They are
 * grouped by the part that shows or checks them.
 */
#pragma once
// Every user-facing text and every limit of the application grants and the
// application tools, in one place.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varn::applications {

// ---- Grants ----
inline constexpr std::size_t kOwnerMaxBytes = 200;
inline constexpr std::string_view kGrantFilePrefix = "authorized-apps-";
inline constexpr std::string_view kGrantFileSuffix = ".json";
// Far above any real grant file (a few hundred bytes a grant); a larger one
// is damaged, not read into memory.
inline constexpr std::size_t kGrantFileMaxBytes = 16u << 20;

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kGrantsMainWindowOnly = "软件授权只能在主窗口管理";
inline constexpr std::string_view kLoginRequired = "请先登录 VARN";
inline constexpr std::string_view kNotAProgram = "请选择软件的 exe 主程序；命令解释器请使用逐次审批的命令工具";
inline constexpr std::string_view kGrantLockUnavailable = "软件授权不可用";
inline constexpr std::string_view kGrantFileCorrupt = "软件授权文件损坏，请重新授权";
inline constexpr std::string_view kGrantNotFound = "这个软件尚未授权，或授权已撤销";
inline constexpr std::string_view kProgramChanged = "软件已变化，请重新授权";
// Goes with the No choice of the confirmation dialog. A grant kept with control off is also the
// kind whose windows app_list does not query.
inline constexpr std::string_view kOpenOnlyGrant = "这个软件仅获准打开，尚未授权窗口操作";

inline constexpr std::string_view kChooseDialogTitle = "选择允许 TARVO 使用的软件程序 (.exe)";
inline constexpr std::string_view kChooseFilterName = "Windows 软件";
inline constexpr std::string_view kConfirmTitle = "授权 TARVO 使用软件";
inline constexpr std::string_view kConfirmProgramPrefix = "软件：";
// Yes, No and Cancel lines of one three-way confirmation. Yes grants window reading and requests,
// No keeps an open-only grant, and Cancel grants nothing.
inline constexpr std::string_view kConfirmYesLine = "是：允许打开、读取窗口控件并请求操作。";
inline constexpr std::string_view kConfirmNoLine = "否：仅允许打开。";
inline constexpr std::string_view kConfirmCancelLine = "取消：不授权。";
inline constexpr std::string_view kConfirmNotice =
    "窗口读取可能包含当前软件内容；点击、输入等操作仍逐次确认。文件工具的目录权限单独管理；软件窗口并非文件系统沙箱。";

// ---- Tool policy, observations and operation checks ----
inline constexpr std::uint64_t observation_max_age_ms = 120000;
inline constexpr std::size_t observation_store_limit = 128;
// Counted in bytes, not characters. A UTF-8 value of Chinese text, three bytes a character,
// reaches 4000 at about 1333 characters.
inline constexpr std::size_t kSetValueMaxBytes = 4000;

inline constexpr std::string_view kAppToolInputInvalid = "软件工具输入无效";
inline constexpr std::string_view kLaunchTakesNoProcess = "打开软件不接受进程编号";
// app_inspect and app_act return this when the observation map's lock cannot be taken.
inline constexpr std::string_view kObservationsUnavailable = "窗口观察不可用";
inline constexpr std::string_view kObserveFirst = "请先观察软件窗口";
inline constexpr std::string_view kObservationExpired = "窗口观察已过期或不属于本次任务，请重新观察";
inline constexpr std::string_view kElementIdInvalid = "控件编号无效";
inline constexpr std::string_view kProtectedOrDisabled = "禁止操作受保护或禁用控件";
inline constexpr std::string_view kActionUnsupported = "这个控件不支持所选操作";
inline constexpr std::string_view kValueInvalid = "输入文字无效或超过上限";
inline constexpr std::string_view kWindowResultError = "无法取得窗口结果；软件可能不支持 UI Automation";

// ---- Application tools ----
inline constexpr std::string_view kTaskStopped = "任务已停止";
// app_launch returns this when the granted path has no parent folder or no file name, because the
// parent folder is handed to the launch.
inline constexpr std::string_view kProgramFolderInvalid = "软件目录无效";
// app_inspect returns this when the reply's elements member is missing, is not an array, or holds
// any element that is not an object.
inline constexpr std::string_view kElementsInvalid = "控件结果无效";
// app_inspect returns this when the reply lacks a string startTicks, which app_act later sends
// back together with the process id.
inline constexpr std::string_view kProcessIdentityInvalid = "进程标识无效";

// ---- Automation script runner ----
inline constexpr std::string_view kScriptFileName = "tarvo-app-automation-v1.py";
// The PowerShell counterpart of kScriptFileName. It is the name windows_script.cpp describes
// writing the script to.
inline constexpr std::string_view kWindowsScriptFileName = "tarvo-app-automation-v1.ps1";
inline constexpr std::string_view kScriptInterpreter = "/usr/bin/python3";
inline constexpr std::string_view kSystemProgramPathInvalid = "系统程序路径无效";
inline constexpr std::string_view kDataDirInvalid = "程序目录无效";
inline constexpr std::string_view kGrantFilePathInvalid = "软件授权文件路径无效";
inline constexpr std::string_view kAutomationStopped = "软件操作超时或已取消；请重新观察，不要自动重试修改操作";
inline constexpr std::string_view kAutomationFailed = "软件操作失败";

// The application tools' refusal memory.
inline constexpr std::string_view kAppOperationRefused = "本任务的软件操作已被拒绝；请由用户重新交办，不得重复请求";

// A mini-app's application call, before the grants are asked.
inline constexpr std::string_view kMissingAppId = "缺少软件标识";
inline constexpr std::string_view kAppNotGrantedToMiniapp = "此软件未授权给该小应用";

}  // namespace varn::applications
