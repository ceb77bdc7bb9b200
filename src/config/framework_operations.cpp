#include "config/framework_operations.hpp"

#include "config/configuration.hpp"
#include "config/texts.hpp"

#ifndef VARN_FRAMEWORK_VERSION_TEXT
#error "the build passes VARN_FRAMEWORK_VERSION_TEXT"
#endif

namespace varn::config {

std::string_view framework_version() { return VARN_FRAMEWORK_VERSION_TEXT; }

Result<json::Value> handle_framework_operation(std::string_view key, const json::Value& /*args*/,
                                               std::string_view /*window_label*/) {
    if (key.starts_with("plugin:event|")) return std::unexpected(operation_served_by_event_bus_text(key));
    // Reading an image from a page-chosen path would read any local file,
    // outside the folder grants.
    if (key == "plugin:image|from_path") return std::unexpected(std::string(kImageFromPathDisabled));
    // A page-chosen directory would become a write target.
    if (key == "plugin:tray|set_temp_dir_path") return std::unexpected(std::string(kTraySetTempDirDisabled));

    if (key.starts_with("plugin:app|")) {
        const Configuration* config = shared_configuration();
        if (config == nullptr) return std::unexpected(operation_not_supported_text(key));
        std::string_view op = key.substr(std::string_view("plugin:app|").size());
        if (op == "name") return json::Value(config->identity.product_name);
        if (op == "version") return json::Value(config->identity.version);
        if (op == "identifier") return json::Value(config->identity.identifier);
        if (op == "framework_version") return json::Value(std::string(framework_version()));
        if (op == "supports_multiple_windows") return json::Value(true);
        // Not installed from a bundle format on Linux.
        if (op == "bundle_type") return json::Value(nullptr);
    }
    return std::unexpected(operation_not_supported_text(key));
}

}  // namespace varn::config
