#pragma once
// Hands a local path or an address to the handler the user's desktop has
// chosen for it (mimeapps.list and the .desktop files of the XDG data dirs).
// The handler is started directly from its desktop entry: no shell and no
// command line are ever built from the path or the address.
#include <expected>
#include <string>

namespace varn::platform::gio {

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

}  // namespace varn::platform::gio
