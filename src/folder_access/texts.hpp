#pragma once
// Every answer of the folder grants and the guarded file access, verbatim,
// with the limits they name.
#include <cstddef>

namespace varn::folder_access {

// Grants.
inline constexpr const char* kGrantsUnavailable = "本地文件权限状态不可用";
inline constexpr const char* kCannotAccessChosenPrefix = "无法访问该路径：";
inline constexpr const char* kChooseAFolder = "请选择文件夹。";
inline constexpr const char* kChooseFolderTitle = "选择要授权的文件夹";
inline constexpr const char* kCannotAccessPrefix = "无法访问：";
inline constexpr const char* kPathNotGranted = "这个路径没有被 VOZE Rizuzav 授权。";
inline constexpr const char* kInvalidFilePath = "文件路径无效。";
inline constexpr const char* kCannotAccessTargetFolderPrefix = "无法访问目标文件夹：";
inline constexpr const char* kTargetFolderNotGranted = "目标文件夹没有被 VOZE Rizuzav 授权。";
inline constexpr const char* kCannotVerifyTargetPrefix = "无法验证目标文件：";
inline constexpr const char* kTargetLinksOutside = "目标文件通过链接指向了授权文件夹之外，已拒绝写入。";
inline constexpr const char* kInvalidFileName = "文件名无效。";

// Guarded file access.
inline constexpr const char* kNotAFolder = "不是文件夹。";
inline constexpr const char* kNotAFile = "不是文件。";
inline constexpr const char* kReadTooLarge = "为了安全，桌面端单个文本文件读取暂限 5MB。";
inline constexpr const char* kWriteTooLarge = "单次写入暂限 10MB。";
inline constexpr const char* kReadFailedPrefix = "读取失败：";
inline constexpr const char* kWriteFailedPrefix = "写入失败：";
inline constexpr const char* kCreateNewFailedPrefix = "新建文件失败（若文件已存在，需要覆盖授权）：";
inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr const char* kWriteZero = "failed to write whole buffer";
inline constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";
// A write target that is a pipe, a socket or a device (only reachable when
// something was swapped in after the guard): refused before any byte goes out.
inline constexpr const char* kNotRegularFile = "not a regular file";

// A listing stops here rather than take memory without bound; the folder's
// subfolders can still be listed one by one.
inline constexpr const char* kListTooLarge = "文件夹条目过多，列表超过 32MB，请分别列出其中的子文件夹。";
inline constexpr std::size_t kListMaxBytes = 32u << 20;
// An entry's share of a listing beyond its name and path: the record, the
// sort's lower-case key is counted with the name, and the reply's framing.
inline constexpr std::size_t kListEntryOverheadBytes = 128;

inline constexpr std::size_t kReadLimitBytes = 5'242'880;    // 5 MiB
inline constexpr std::size_t kWriteLimitBytes = 10'485'760;  // 10 MiB

inline constexpr const char* kGrantFileName = "granted-folders.json";
// Far above any real list (a thousand grants of the longest paths is 4 MiB);
// a larger file is damaged, not read into memory.
inline constexpr std::size_t kGrantFileMaxBytes = 16u << 20;

// The file tools' own rules.
inline constexpr const char* kSubagentOrdinaryDocumentsOnly =
    "子智能体只能打开普通文档；启动软件必须使用已授权软件的 app.launch";

// A mini-app's file call, before the grants are asked.
inline constexpr const char* kMissingFilePath = "缺少文件路径";
inline constexpr const char* kFilePathInvalid = "文件路径无效";
inline constexpr const char* kFilePathUnavailable = "文件路径不可用";
inline constexpr const char* kPathOutsideMiniappRoots = "此路径不在小应用授权文件夹内";

}  // namespace varn::folder_access
