#pragma once
// Starting programs, detached from this one: a program the caller has already
// opened and checked, or the handler the user's desktop has chosen for a path
// or an address. No shell and no command line are ever built from a path or
// an address.
#include <cstdint>
#include <expected>
#include <string>

namespace varn::platform::launch {

// Runs the program open on `program_fd` (executed through the descriptor, so
// the file the caller checked is the one that runs) as `argv0` with no
// arguments, in `cwd`, its standard streams on /dev/null, in a session of its
// own. It is not this program's child, so it is never left as a zombie.
// Returns its process id once it has started, or why it could not start.
std::expected<std::uint32_t, std::string> start_detached(int program_fd, const std::string& argv0,
                                                         const std::string& cwd);

// The desktop's chosen handler (mimeapps.list and the .desktop files of the
// XDG data dirs), started directly from its desktop entry.
struct LaunchError {
    enum class Kind {
        no_handler,    // nothing is registered for the file type or scheme
        start_failed,  // a handler is registered but could not be started
        invalid,       // the path or address could not be turned into a URI
    };
    Kind kind = Kind::start_failed;
    std::string message;  // the platform's own text
};

using Launched = std::expected<void, LaunchError>;

// A local file or folder, by path (any bytes; encoded into a file:// URI here).
Launched launch_default_for_path(const std::string& path);

// An already normalised absolute address (http, https).
Launched launch_default_for_uri(const std::string& uri);

}  // namespace varn::platform::launch
