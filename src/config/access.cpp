#include "config/access.hpp"

#include "config/configuration.hpp"
#include "config/texts.hpp"

namespace varn::config {

std::optional<std::string> check_command_access(std::string_view key, std::string_view window_label,
                                                std::string_view context) {
    const Configuration* config = shared_configuration();
    // Without a table nothing is admitted; start-up has stopped in that case
    // anyway.
    if (config == nullptr) return access_refused_text(key);
    // The web views carry no labels of their own in this program, so only
    // the window label can match.
    auto admitted = config->access.check(key, window_label, {}, CallOrigin::from_context(context));
    if (admitted) return std::nullopt;
    return admitted.error();
}

}  // namespace varn::config
