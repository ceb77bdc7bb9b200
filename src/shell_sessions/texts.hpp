/*
 * Collects the session limits and the user-facing message texts. In the session code,
 * kInputQueueCapacity sizes the input channel, kTimeoutMaxMs bounds a start's time limit, and
 * kOutputLimitBytes is published in every report. The start texts are the error results of
 * check_session_command, start_shell_session and the worker.
 */
#pragma once
// Every user-facing text and limit of the shell sessions, in one place.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varn::shell_sessions {

// ---- Limits ----
inline constexpr std::size_t kMaxRunningSessions = 8;
inline constexpr std::size_t kMaxRunningPerOwner = 2;
inline constexpr std::size_t kMaxEntries = 64;
inline constexpr std::uint64_t kValidateTimeoutMinMs = 1000;
// start_shell_session accepts timeout_ms from 1 up to this value inclusive, which is 120 seconds.
inline constexpr std::uint64_t kTimeoutMaxMs = 120000;
inline constexpr std::uint64_t kMaxWaitMs = 1000;
inline constexpr std::size_t kMaxWriteBytes = 65536;
inline constexpr std::size_t kMaxSessionInputBytes = 131072;
// Passed as the input channel's capacity, so try_send returns false while 4 chunks wait for the
// writer.
inline constexpr std::size_t kInputQueueCapacity = 4;
// Equal to the default reply_wait of start_shell_session.
inline constexpr std::chrono::seconds kStartReplyWait{10};
inline constexpr std::chrono::seconds kStopConfirmWait{2};
// session_report publishes this value as outputLimitBytes.
inline constexpr std::uint64_t kOutputLimitBytes = 131072;

// ---- Start ----
inline constexpr std::string_view kStartArgsInvalid = "命令参数或会话时限无效";
inline constexpr std::string_view kBatchRefused = "批处理需要显式命令解释器及完整审批";
// Returned when the worker neither confirms nor fails within the reply wait, or ends without
// replying.
inline constexpr std::string_view kStartNotConfirmed = "命令启动未在期限内确认";
inline constexpr std::string_view kTaskStopped = "任务已经停止";
// The worker reports this for a spawn error of the assign kind.
inline constexpr std::string_view kCannotBound = "无法限制命令进程组";
inline constexpr std::string_view kMissingOutput = "缺少输出";
inline constexpr std::string_view kMissingErrorOutput = "缺少错误输出";
inline constexpr std::string_view kMissingInput = "缺少输入";

// ---- Registry and operations ----
inline constexpr std::string_view kStartStateUnavailable = "会话启动状态不可用";
inline constexpr std::string_view kSessionsUnavailable = "会话状态不可用";
inline constexpr std::string_view kTooManySessions = "运行中命令会话已达上限，请先停止或等待";
inline constexpr std::string_view kNoSuchSession = "会话不存在或不属于本账号和任务";
inline constexpr std::string_view kTimeoutRange = "会话时限必须为 1-120 秒";
inline constexpr std::string_view kWaitTooLong = "单次等待不能超过 1000 毫秒";
inline constexpr std::string_view kWriteTooLong = "单次标准输入最多 65536 字节";
// Ends the wait when the session state is poisoned, and is the fallback failure text.
inline constexpr std::string_view kCommandStateUnavailable = "命令状态不可用";
inline constexpr std::string_view kInputClosed = "命令或标准输入已关闭";
inline constexpr std::string_view kSessionInputTooLong = "本会话输入总量超过 131072 字节";
inline constexpr std::string_view kQueueBusy = "输入队列正忙或已停止，不得盲目重放";
inline constexpr std::string_view kStopNotConfirmed = "停止尚未确认，请读取会话状态，不得声称已结束";

// ---- Tool name the task's refusals are looked up by ----
inline constexpr std::string_view kSessionToolName = "shell.session";

// The shell tools' answers to the agent.
inline constexpr std::string_view kPromptNotFound = "命令已结束，但尚未出现计划要求的提示，输入流程未完成";
inline constexpr std::string_view kShellCancelled = "命令已取消，对应进程组已停止";
inline constexpr std::string_view kShellTimeout = "命令超时，对应进程组已停止";
inline constexpr std::string_view kShellFailed = "命令未成功退出，请根据输出修正";
inline constexpr std::string_view kSessionFailed = "命令会话未成功退出，请核对实际输出";
inline constexpr std::string_view kCodeShellFailed = "SHELL_FAILED";
inline constexpr std::string_view kCodeSessionFailed = "SHELL_SESSION_FAILED";
inline constexpr std::string_view kSessionOperationRefused = "本任务命令会话操作已被拒绝，不能重复请求";

}  // namespace varn::shell_sessions
