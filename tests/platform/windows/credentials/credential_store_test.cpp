// The WMS secret in Credential Manager: whole bytes in and out, replace,
// remove, and the not-found answers the flows above rely on.
#include "platform/windows/credentials/credential_manager_store.hpp"
#include "util/sha256.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace varn::platform::credentials {
namespace {

TEST(CredentialManager, StoresReplacesAndRemovesExactBytes) {
    auto store = make_credential_manager_store();
    const std::string name = "VARN/WMS/" + util::sha256_hex("account-" + std::to_string(::GetCurrentProcessId()));
    (void)store->remove(name);

    auto missing = store->read(name);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, wms::StoreFailure::Kind::not_found);

    const std::string secret(
        "s\0e\xff"
        "cret 密钥",
        14);
    ASSERT_TRUE(store->write(name, secret));
    EXPECT_EQ(store->read(name), secret);
    const std::string longest(4096, 'x');
    ASSERT_TRUE(store->write(name, longest));
    EXPECT_EQ(store->read(name), longest);

    ASSERT_TRUE(store->remove(name));
    EXPECT_EQ(store->read(name).error().kind, wms::StoreFailure::Kind::not_found);
    EXPECT_EQ(store->remove(name).error().kind, wms::StoreFailure::Kind::not_found);
}

}  // namespace
}  // namespace varn::platform::credentials
