// The file operations inside grants on Windows. Every operation opens a
// handle first and then judges the handle, never the name: its final path
// (every link and junction resolved) must lie inside the grant, so a folder
// swapped for a junction between the guard's check and the open leads
// nowhere.
#include "folder_access/files.hpp"

#include "folder_access/paths.hpp"
#include "folder_access/texts.hpp"
#include "util/final_path.hpp"
#include "util/text.hpp"
#include "util/wide_text.hpp"

#include <windows.h>
#include <aclapi.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace varn::folder_access {

namespace {

// Opening a file with the system's default program runs PowerShell's
// Start-Process, which this build cannot run.
constexpr const char* kOpenFileStartFailedPrefix = "无法使用默认程序打开文件：";
constexpr int kTemporaryNameAttempts = 16;
// FileRenameInformation of the system's file information classes; the
// structure is FILE_RENAME_INFO.
constexpr int kFileRenameInformation = 10;

std::unexpected<std::string> fail_windows(const char* prefix, DWORD error) {
    return std::unexpected(std::string(prefix) + util::windows_error_text(error));
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (ok()) ::CloseHandle(h);
    }
    bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// BACKUP_SEMANTICS lets folders open too, so the caller can tell them apart.
HANDLE open_path(const std::string& path, DWORD access, DWORD disposition, DWORD flags = 0, DWORD share = kShareAll) {
    const std::wstring wide = util::to_wide(path);
    return ::CreateFileW(wide.c_str(), access, share, nullptr, disposition, FILE_FLAG_BACKUP_SEMANTICS | flags,
                         nullptr);
}

bool inside(HANDLE h, const std::string& grant) {
    auto path = util::final_path_of_handle(h);
    return path && path_starts_with(*path, grant);
}

std::optional<BY_HANDLE_FILE_INFORMATION> info_of(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
    return info;
}

bool is_folder(const BY_HANDLE_FILE_INFORMATION& info) {
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::uint64_t size_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

Done write_all(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), want, &written, nullptr))
            return fail_windows(kWriteFailedPrefix, ::GetLastError());
        if (written == 0) return fail(std::string(kWriteFailedPrefix) + kWriteZero);
        bytes.remove_prefix(written);
    }
    return kOk;
}

// Marks the open file for removal when its handle closes: the file this
// write made, and nothing else that may have taken its name since.
void remove_on_close(HANDLE h) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
}

// Fills a file this write has just created, flushed; on failure it is removed.
Done fill(HANDLE h, const std::string& grant, const std::string& content, const char* escaped) {
    if (!inside(h, grant)) {
        remove_on_close(h);
        return fail(escaped);
    }
    auto written = write_all(h, content);
    if (written && !::FlushFileBuffers(h)) written = fail_windows(kWriteFailedPrefix, ::GetLastError());
    if (!written) remove_on_close(h);
    return written;
}

std::string temporary_name() {
    static std::atomic<unsigned> counter{0};
    return ".varn-write-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
           std::to_string(::GetTickCount64() % 1000000007u) + ".tmp";
}

}  // namespace

// Lower case by the system's invariant mapping (simple case mapping: it
// knows no final sigma, unlike the full mapping of the Linux build).
std::string unicode_lower(std::string_view text) {
    if (is_ascii(text)) return util::ascii_lower(text);
    std::wstring wide = util::to_wide(text);
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.c_str(), static_cast<int>(wide.size()),
                                  nullptr, 0, nullptr, nullptr, 0);
    if (n <= 0) return std::string(text);
    std::wstring lower(static_cast<std::size_t>(n), L'\0');
    ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.c_str(), static_cast<int>(wide.size()), lower.data(),
                    n, nullptr, nullptr, 0);
    return util::from_wide(lower);
}

Result<std::vector<DirectoryEntry>> list_directory(const std::string& path, AppState& state) {
    auto placed = authorize_placed(granted_folders(state), path);
    if (!placed) return fail(placed.error());
    Handle folder(open_path(placed->path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, OPEN_EXISTING));
    if (!folder.ok()) return fail(util::windows_error_text(::GetLastError()));
    if (!inside(folder.h, placed->grant)) return fail(kPathNotGranted);
    auto info = info_of(folder.h);
    if (!info) return fail(util::windows_error_text(::GetLastError()));
    if (!is_folder(*info)) return fail(kNotAFolder);

    std::vector<DirectoryEntry> entries;
    std::size_t listed_bytes = 0;
    std::vector<unsigned char> buffer(64 * 1024);
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;; kind = FileIdBothDirectoryInfo) {
        if (!::GetFileInformationByHandleEx(folder.h, kind, buffer.data(), static_cast<DWORD>(buffer.size()))) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_NO_MORE_FILES) break;
            return fail(util::windows_error_text(error));
        }
        for (std::size_t at = 0;;) {
            const auto* d = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + at);
            const std::wstring_view wide(d->FileName, d->FileNameLength / sizeof(wchar_t));
            if (wide != L"." && wide != L"..") {
                DirectoryEntry entry;
                entry.name = util::from_wide(wide);
                entry.path = path_text(join_path(placed->path, entry.name));
                // A link or junction is no folder, wherever it leads.
                const bool reparse = (d->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
                entry.is_dir = (d->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !reparse;
                entry.size = entry.is_dir || reparse ? 0 : static_cast<std::uint64_t>(d->EndOfFile.QuadPart);
                listed_bytes += 2 * entry.name.size() + entry.path.size() + kListEntryOverheadBytes;
                if (listed_bytes > kListMaxBytes) return fail(kListTooLarge);
                entries.push_back(std::move(entry));
            }
            if (d->NextEntryOffset == 0) break;
            at += d->NextEntryOffset;
        }
    }
    sort_entries(entries);
    return entries;
}

Result<std::string> read_text_file(const std::string& path, AppState& state) {
    auto placed = authorize_placed(granted_folders(state), path);
    if (!placed) return fail(placed.error());
    Handle file(open_path(placed->path, GENERIC_READ, OPEN_EXISTING));
    if (!file.ok()) return fail_windows(kReadFailedPrefix, ::GetLastError());
    if (!inside(file.h, placed->grant)) return fail(kPathNotGranted);
    auto info = info_of(file.h);
    if (!info) return fail(util::windows_error_text(::GetLastError()));
    if (is_folder(*info) || ::GetFileType(file.h) != FILE_TYPE_DISK) return fail(kNotAFile);
    if (size_of(*info) > kReadLimitBytes) return fail(kReadTooLarge);

    // Never more than the limit plus one byte, however the file grows.
    std::string text(kReadLimitBytes + 1, '\0');
    std::size_t total = 0;
    while (total < text.size()) {
        DWORD got = 0;
        if (!::ReadFile(file.h, text.data() + total, static_cast<DWORD>(text.size() - total), &got, nullptr))
            return fail_windows(kReadFailedPrefix, ::GetLastError());
        if (got == 0) break;
        total += got;
    }
    if (total > kReadLimitBytes) return fail(kReadTooLarge);
    text.resize(total);
    if (!util::is_valid_utf8(text)) return fail(std::string(kReadFailedPrefix) + kNotUtf8);
    return text;
}

namespace {

// What a replaced file keeps of the one it replaces: its access list (the
// explicit entries, explicit denials included, and whether it inherits from
// its folder at all), its attributes (hidden, system, read-only, archive,
// not indexed) and its creation time. Without them a private file written
// anew would take the folder's inherited rights and become readable to
// everyone the folder admits.
//
// What cannot be kept: the owner when another account owns the old file
// (a process may only make itself the owner), the audit entries (they need
// the security privilege), named streams such as the download mark,
// extended attributes, encryption and compression, and the file's identity:
// other hard links to the old file keep the old content.
struct Kept {
    DWORD attributes = 0;
    FILETIME created{};
    PACL dacl = nullptr;
    bool dacl_protected = false;
    PSECURITY_DESCRIPTOR descriptor = nullptr;  // owns `dacl`

    Kept() = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() {
        if (descriptor) ::LocalFree(descriptor);
    }
};

constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

Done read_kept(HANDLE existing, Kept& kept) {
    auto info = info_of(existing);
    if (!info) return fail_windows(kWriteFailedPrefix, ::GetLastError());
    kept.attributes = info->dwFileAttributes & kKeptAttributes;
    kept.created = info->ftCreationTime;
    const DWORD error = ::GetSecurityInfo(existing, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                          &kept.dacl, nullptr, &kept.descriptor);
    if (error != ERROR_SUCCESS) return fail_windows(kWriteFailedPrefix, error);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (::GetSecurityDescriptorControl(kept.descriptor, &control, &revision))
        kept.dacl_protected = (control & SE_DACL_PROTECTED) != 0;
    return kOk;
}

// Onto the filled temporary file, before it takes the name. Inherited
// entries are not copied as they are: an unprotected list takes them from
// the folder again, which is the same folder.
Done apply_kept(HANDLE temp, const Kept& kept) {
    if (kept.dacl) {
        const SECURITY_INFORMATION what =
            DACL_SECURITY_INFORMATION |
            (kept.dacl_protected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
        const DWORD error = ::SetSecurityInfo(temp, SE_FILE_OBJECT, what, nullptr, nullptr, kept.dacl, nullptr);
        if (error != ERROR_SUCCESS) return fail_windows(kWriteFailedPrefix, error);
    }
    FILE_BASIC_INFO basic{};
    basic.CreationTime.LowPart = kept.created.dwLowDateTime;
    basic.CreationTime.HighPart = static_cast<LONG>(kept.created.dwHighDateTime);
    // Zero leaves a time as it is; FILE_ATTRIBUTE_NORMAL stands for "none".
    basic.FileAttributes = kept.attributes ? kept.attributes : FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(temp, FileBasicInfo, &basic, sizeof basic))
        return fail_windows(kWriteFailedPrefix, ::GetLastError());
    return kOk;
}

// Renames the open file to `name` inside the open folder: the name is
// resolved against the folder that was checked, not looked up again by its
// path, so a folder swapped for a junction since then changes nothing. The
// system's own rename call takes the folder handle; the Win32 wrapper would
// first turn the name into a full path (and Wine's refuses a folder handle).
Done rename_into(HANDLE file, HANDLE folder, const std::wstring& name) {
    std::vector<unsigned char> rename(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(rename.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = folder;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), info->FileName);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = ::NtSetInformationFile(file, &io, info, static_cast<ULONG>(rename.size()),
                                                   static_cast<FILE_INFORMATION_CLASS>(kFileRenameInformation));
    if (status < 0) return fail_windows(kWriteFailedPrefix, ::RtlNtStatusToDosError(status));
    return kOk;
}

}  // namespace

// Crash model as on Linux: a new file is removed again on any failure; a
// replacement is written whole to a temporary file beside the target,
// flushed, and renamed over it, so the name holds the old content or all of
// the new.
Done write_into(const Placed& placed, const std::string& content, bool create_new) {
    const char* open_prefix = create_new ? kCreateNewFailedPrefix : kWriteFailedPrefix;
    auto name = file_name(placed.path);
    auto parent = parent_path(placed.path);
    if (!name || !parent || same_path(placed.path, placed.grant))
        return fail_windows(open_prefix, create_new ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);

    Handle folder(open_path(*parent, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES, OPEN_EXISTING));
    if (!folder.ok()) return fail_windows(open_prefix, ::GetLastError());
    if (!inside(folder.h, placed.grant)) return fail(kTargetFolderNotGranted);

    if (create_new) {
        // CREATE_NEW fails on any existing name, a link included.
        Handle file(open_path(placed.path, GENERIC_WRITE | DELETE, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, 0));
        if (!file.ok()) return fail_windows(kCreateNewFailedPrefix, ::GetLastError());
        return fill(file.h, placed.grant, content, kTargetFolderNotGranted);
    }

    // The existing file must allow the write itself: a read-only file or a
    // folder stays refused, as the plain write would be. What it keeps is
    // read from this handle, which lies inside the grant.
    Kept kept;
    bool replacing = false;
    {
        Handle existing(open_path(placed.path, GENERIC_WRITE | READ_CONTROL, OPEN_EXISTING));
        if (existing.ok()) {
            auto info = info_of(existing.h);
            if (!info || is_folder(*info) || ::GetFileType(existing.h) != FILE_TYPE_DISK)
                return fail(std::string(kWriteFailedPrefix) + kNotRegularFile);
            if (!inside(existing.h, placed.grant)) return fail(kTargetLinksOutside);
            if (auto read = read_kept(existing.h, kept); !read) return read;
            replacing = true;
        } else if (const DWORD error = ::GetLastError(); error != ERROR_FILE_NOT_FOUND) {
            return fail_windows(kWriteFailedPrefix, error);
        }
    }
    const std::wstring target = util::to_wide(*name);
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        const std::string temp = join_path(*parent, temporary_name());
        Handle file(open_path(temp, GENERIC_WRITE | DELETE | WRITE_DAC, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT,
                              FILE_SHARE_DELETE));
        if (!file.ok()) {
            if (::GetLastError() == ERROR_FILE_EXISTS) continue;
            return fail_windows(kWriteFailedPrefix, ::GetLastError());
        }
        if (auto filled = fill(file.h, placed.grant, content, kTargetFolderNotGranted); !filled) return filled;
        Done renamed = replacing ? apply_kept(file.h, kept) : kOk;
        // The folder is checked once more, right before the file takes its
        // name in it.
        if (renamed && !inside(folder.h, placed.grant)) renamed = fail(kTargetFolderNotGranted);
        // Renamed through the open handles: the file this write filled, not
        // whatever the temporary name holds by now, into the folder checked.
        if (renamed) renamed = rename_into(file.h, folder.h, target);
        if (!renamed) {
            // A read-only file cannot be marked for removal.
            if (kept.attributes & FILE_ATTRIBUTE_READONLY) {
                FILE_BASIC_INFO basic{};
                basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
                ::SetFileInformationByHandle(file.h, FileBasicInfo, &basic, sizeof basic);
            }
            remove_on_close(file.h);
        }
        return renamed;
    }
    return fail_windows(kWriteFailedPrefix, ERROR_FILE_EXISTS);
}

Done open_local_file(const std::string& path, AppState& state) {
    auto placed = authorize_placed(granted_folders(state), path);
    if (!placed) return fail(placed.error());
    return fail_windows(kOpenFileStartFailedPrefix, ERROR_NOT_SUPPORTED);
}

}  // namespace varn::folder_access
