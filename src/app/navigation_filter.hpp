#pragma once
// Where the "main" and "zorlet" windows may go: the service's own pages
// only, so a link or a script can never take a window holding the page
// interface to another site.
#include <string_view>

namespace varn {

// https, and the host equal to the service host (port, user, path, query and
// fragment not looked at).
bool is_service_url(std::string_view url, std::string_view service_host);
// Against the process's service origin.
bool is_service_url(std::string_view url);

}  // namespace varn
