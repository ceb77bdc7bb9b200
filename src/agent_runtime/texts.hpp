#pragma once
// Every text the agent runtime shows to a user or a peer, verbatim, and the
// limits that go with them.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varn::agent_runtime::texts {

// Callers and tasks.
inline constexpr std::string_view kTaskInfoInvalid = "任务信息无效";
inline constexpr std::string_view kTasksUnavailable = "任务状态不可用";
inline constexpr std::string_view kTaskIdentityMismatch = "任务身份不匹配";
inline constexpr std::string_view kEndStatusInvalid = "任务结束状态无效";
inline constexpr std::string_view kTaskNotFound = "找不到原生任务";
inline constexpr std::string_view kUnfinishedTools = "还有未完成工具，不能标记完成";
inline constexpr std::string_view kSessionStillRunning = "命令会话仍在运行，已停止，不能标记完成";

// Approval.
inline constexpr std::string_view kApprovalStoppedOrMismatch = "任务或审批已停止，或身份不匹配";
inline constexpr std::string_view kApprovalCallNotFound = "找不到待审批工具";
inline constexpr std::string_view kApprovalFinished = "审批已结束";

// Admission.
inline constexpr std::string_view kCallBoundToOtherRequest = "调用编号已绑定不同操作";
inline constexpr std::string_view kStoppedCannotContinue = "任务已停止，不能继续执行工具";
inline constexpr std::string_view kToolRunning = "工具正在执行";
inline constexpr std::string_view kUserDenied = "用户拒绝了这个操作";
inline constexpr std::string_view kApprovalRequired = "此操作需要用户确认";

// Tool-call command.
inline constexpr std::string_view kInvalidToolCall = "未知工具或调用编号无效";
inline constexpr std::string_view kTaskStopped = "任务已停止";
inline constexpr std::string_view kStoppedAuditOnly = "任务已停止，结果仅保留审计，不作为完成依据";
inline constexpr std::string_view kWorkerFailedPrefix = "原生工具执行线程异常：";
inline constexpr std::string_view kTaskVanished = "原生任务已不存在";
inline constexpr std::string_view kCallVanished = "工具调用已不存在";
// + the reading error of an input that is not the tool's record.
inline constexpr std::string_view kToolInputInvalidPrefix = "工具输入无效：";

// Executor.
inline constexpr std::string_view kConditionsChanged = "操作条件已变化，需要重新确认本次调用";
inline constexpr std::string_view kToolNotRegistered = "工具未注册";
// A command past what the program runs at once, which it refuses rather
// than keep waiting (and every other call behind it).
inline constexpr std::string_view kTooManyCommands = "同时运行的命令已达上限，本次命令未执行；请等其他命令结束后再试";

// Ledger.
inline constexpr std::string_view kLedgerTooLarge = "任务账本超过 2048 MB 上限，本次更改未保存";
// A tool that ran whose result the ledger could not take: + the save's error.
inline constexpr std::string_view kResultKeptUnsavedPrefix =
    "工具已执行，结果暂存于内存，下次保存成功时写入任务账本；在此之前重启则记为执行中断。本次保存失败：";
inline constexpr std::string_view kInterrupted =
    "桌面进程在操作期间退出；请核对结果后重试，系统不会自动重复可能已执行的动作";

// Policy.
inline constexpr std::string_view kSubagentToolRefused = "子智能体未获准使用此工具";
inline constexpr std::string_view kUnknownToolOrInput = "未知工具或输入不符合协议";
inline constexpr std::string_view kDelegationRefused = "本任务的委派操作已被拒绝，不得换子任务重复请求";

// Error codes of tool results.
inline constexpr std::string_view kCodeInvalidToolCall = "INVALID_TOOL_CALL";
inline constexpr std::string_view kCodeTaskStopped = "TASK_STOPPED";
inline constexpr std::string_view kCodeToolFailed = "TOOL_FAILED";
inline constexpr std::string_view kCodeInProgress = "IN_PROGRESS";
inline constexpr std::string_view kCodeUserDenied = "USER_DENIED";
inline constexpr std::string_view kCodePermissionDenied = "PERMISSION_DENIED";
inline constexpr std::string_view kCodeApprovalRequired = "APPROVAL_REQUIRED";
inline constexpr std::string_view kCodeInterrupted = "EXECUTION_INTERRUPTED";

// Device information.
inline constexpr std::string_view kAppVersion = "0.3.3";
inline constexpr std::string_view kDeviceNameSuffix = " · VOZE Rizuzav";
// The platform member, and the computer name where the system names none.
inline constexpr std::string_view kPlatformName = "Linux";
inline constexpr std::string_view kWindowsPlatformName = "Windows";

// Limits.
inline constexpr std::size_t kMaxIdBytes = 180;
inline constexpr std::size_t kMaxGoalBytes = 24000;
// The largest ledger that is read or written (kLedgerTooLarge names it): far
// above any real ledger, and a bound on what a file in its place can cost.
inline constexpr std::size_t kMaxLedgerBytes = std::size_t{2048} << 20;

}  // namespace varn::agent_runtime::texts
