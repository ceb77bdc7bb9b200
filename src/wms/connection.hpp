#pragma once
// The page's control of the link for one account: pair with the program's
// 8-digit code, check the link, or forget the stored credential.
#include "core/app.hpp"
#include "json/json.hpp"
#include "wms/credential_store.hpp"
#include "wms/link.hpp"

#include <optional>
#include <string>

namespace varn::wms {

// {"connected":true,"software":"WMS 查询 V2.0.54","status":<status data>} after
// "connect" or "status"; {"connected":false} after "disconnect". A link that
// cannot be confirmed is a failure text, never {"connected":false}.
Result<json::Value> wms_connection(CredentialStore& store, const LinkOptions& link, const std::string& owner,
                                   const std::string& operation, const std::optional<std::string>& code,
                                   const std::string& window);

}  // namespace varn::wms
