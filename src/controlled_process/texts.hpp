/*
 * Gathers as constants the output capture sizes, the poll interval, the limits on programs,
 * arguments, run times, shell.run steps and input, the upper-case stop words, and the texts of
 * refusals and errors. The runner and the pipe writers read them from here instead of holding
 * their own values.
 */
#pragma once
// Every user-facing text and every limit of the command processes, in one
// place so each can be checked against what the pages and the agent expect.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varn::controlled_process {

// ---- Output capture ----
inline constexpr std::size_t OUTPUT_LIMIT_BYTES = 131072;
inline constexpr std::size_t OUTPUT_TAIL_BYTES = 8192;
inline constexpr std::size_t kPipeReadBytes = 4096;
inline constexpr int kReadsPerDrain = 32;
// The one pass length used everywhere: the POSIX writer's poll, the Windows writer's sleep and the
// channel's wait between looks at `abandon`.
inline constexpr std::chrono::milliseconds kPollInterval{20};

// ---- Process limits shared by every command process ----
inline constexpr std::size_t kProgramMaxBytes = 500;
// Read by args_within_limits together with kProgramMaxBytes and kArgMaxBytes.
inline constexpr std::size_t kMaxArgs = 80;
inline constexpr std::size_t kArgMaxBytes = 16000;

// ---- One-shot controlled runs (automation scripts) ----
inline constexpr std::chrono::seconds kControlledRunLimit{20};

// ---- shell.run ----
inline constexpr std::uint64_t kShellTimeoutMaxMs = 120000;
inline constexpr std::size_t kShellStdinMaxBytes = 65536;
// check_shell_input holds steps to this count, each waitFor to 1..kWaitForMaxBytes, and all `send`
// texts together to kStepSendTotalMaxBytes.
inline constexpr std::size_t kMaxInputSteps = 16;
inline constexpr std::size_t kWaitForMaxBytes = 4096;
inline constexpr std::size_t kStepSendTotalMaxBytes = 65536;

// ---- Stop reasons ----
inline constexpr std::string_view kStopTimeout = "TIMEOUT";
// Returned by stop_reason_text, one word per StopReason.
inline constexpr std::string_view kStopCancelled = "CANCELLED";
inline constexpr std::string_view kStopInputFailed = "INPUT_FAILED";
inline constexpr std::string_view kStopPromptNotFound = "PROMPT_NOT_FOUND";
inline constexpr std::string_view kStopSessionFailed = "SESSION_FAILED";

// ---- Texts ----
inline constexpr std::string_view kArgsOrTimeoutInvalid = "命令参数或超时无效";
inline constexpr std::string_view kBatchRefused = "批处理需要显式选择命令解释器并确认完整参数，不能隐式执行";
inline constexpr std::string_view kProcessGroupErrorPrefix = "无法建立命令进程组：";
inline constexpr std::string_view kCommandStartErrorPrefix = "命令启动失败：";
inline constexpr std::string_view kAssignErrorPrefix = "无法限制命令进程组，已拒绝执行：";
inline constexpr std::string_view kStdinDeliveryErrorPrefix = "标准输入未完整交付：";
inline constexpr std::string_view kInitialThreadResumeFailed = "命令初始线程恢复失败";
inline constexpr std::string_view kMissingStdout = "缺少标准输出";
inline constexpr std::string_view kMissingStderr = "缺少错误输出";
inline constexpr std::string_view kMissingStdin = "缺少标准输入";
// This text and kStdinTooLong state the limits above as numbers, so a change there needs a change
// here.
inline constexpr std::string_view kStepsInvalid = "最多 16 步；提示为 1-4096 字节，输入合计最多 65536 字节";
inline constexpr std::string_view kStdinTooLong = "标准输入不能超过 65536 字节";
inline constexpr std::string_view kStdinWithSteps = "stdin 和 inputSteps 不能同时使用";
inline constexpr std::string_view kInputThreadStopped = "输入线程已停止";
inline constexpr std::string_view kStdinClosed = "标准输入已关闭";
inline constexpr std::string_view kStdinThreadFailed = "标准输入线程异常";
// Given when write returns 0 for a non-empty buffer.
inline constexpr std::string_view kWriteWholeBuffer = "failed to write whole buffer";

}  // namespace varn::controlled_process
