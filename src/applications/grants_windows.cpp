#include "applications/grants.hpp"

#include "util/final_path.hpp"
#include "util/text.hpp"
#include "util/wide_text.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

namespace varn::applications {

// Read access for others only: while the descriptor is open the program can
// be neither changed nor renamed, so what is tested and hashed stays what is
// started.
int open_program(const std::filesystem::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = ::GetLastError() == ERROR_FILE_NOT_FOUND ? ENOENT : EACCES;
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) ::CloseHandle(h);
    return fd;
}

// A plain file whose extension is "exe" in any ASCII case, and whose name is
// no command interpreter.
bool is_grantable_descriptor(int fd, const std::filesystem::path& path) {
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info)) return false;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    const std::string name = util::from_wide(path.filename().native());
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    if (util::ascii_lower(std::string_view(name).substr(dot + 1)) != "exe") return false;
    return !is_command_interpreter(name);
}

Result<std::filesystem::path> canonical_program_path(const std::string& chosen) {
    auto final_path = util::final_path_of(chosen);
    if (!final_path) return std::unexpected(final_path.error());
    return std::filesystem::path(util::to_wide(*final_path));
}

std::string program_path_text(const std::filesystem::path& path) { return util::from_wide(path.native()); }

}  // namespace varn::applications
