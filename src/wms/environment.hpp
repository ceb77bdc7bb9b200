#pragma once
// What the wms_connection command and the wms.query tool share: the
// credential store and the link to the WMS program.
#include "wms/credential_store.hpp"
#include "wms/query.hpp"

#include <memory>

namespace varn::wms {

struct WmsEnvironment {
    std::shared_ptr<CredentialStore> store;
    QueryOptions query;  // query.link is the link of the command too
};

}  // namespace varn::wms
