// The desktop's default handlers, through GIO.
#include "platform/linux/launch/launch.hpp"

#include <gio/gio.h>

namespace varn::platform::launch {

namespace {

LaunchError from_gerror(GError* error) {
    LaunchError out;
    if (error == nullptr) {
        out.message = "unknown error";
        return out;
    }
    out.message = error->message ? error->message : "unknown error";
    // GIO reports a type or scheme without a handler as NOT_SUPPORTED (older
    // releases) or NOT_FOUND; anything else happened while starting one.
    if (error->domain == G_IO_ERROR &&
        (error->code == G_IO_ERROR_NOT_SUPPORTED || error->code == G_IO_ERROR_NOT_FOUND)) {
        out.kind = LaunchError::Kind::no_handler;
    } else {
        out.kind = LaunchError::Kind::start_failed;
    }
    g_error_free(error);
    return out;
}

}  // namespace

Launched launch_default_for_uri(const std::string& uri) {
    GError* error = nullptr;
    // Synchronous: the handler is spawned (detached, reaped by GLib's
    // intermediate child) and we return as soon as it has started.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        return std::unexpected(from_gerror(error));
    }
    return {};
}

Launched launch_default_for_path(const std::string& path) {
    if (path.find('\0') != std::string::npos || path.empty() || path.front() != '/') {
        return std::unexpected(LaunchError{LaunchError::Kind::invalid, "not an absolute path"});
    }
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) {
        LaunchError e = from_gerror(error);
        e.kind = LaunchError::Kind::invalid;
        return std::unexpected(e);
    }
    std::string text(uri);
    g_free(uri);
    return launch_default_for_uri(text);
}

}  // namespace varn::platform::launch
