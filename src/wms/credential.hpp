#pragma once
// The connection secret of one account: its entry name and its three modes.
// Every call asks the store afresh; nothing is cached, so a disconnect or a
// new pairing is seen by the next read.
#include "core/app.hpp"
#include "wms/credential_store.hpp"

#include <optional>
#include <string>

namespace varn::wms {

// "VARN/WMS/" + SHA-256 hex of the account id; "请先登录 VARN" for an empty
// account id or one over 200 bytes.
Result<std::string> wms_credential_target(const std::string& account);

// Read (secret absent, remove false): the stored secret.
// Write (secret present, remove false): stores it, gives "".
// Delete (remove true): removes the entry, gives "". Nothing to remove counts
// as removed; any other failure gives "无法删除 WMS 连接凭据：" + the store's
// detail, so a credential that is still usable never looks deleted.
Result<std::string> wms_credential(CredentialStore& store, const std::string& account,
                                   const std::optional<std::string>& secret, bool remove);

}  // namespace varn::wms
