// The WMS connection as the Windows build runs it: the pairing's credential
// in Credential Manager under the account's target, the link over WinHTTP to
// the fake WMS program (on the Linux side, started by the launcher).
#include "platform/windows/credentials/credential_manager_store.hpp"
#include "wms/connection.hpp"
#include "wms/credential.hpp"
#include "wms/fake_wms_process.hpp"
#include "wms/texts.hpp"

#include <gtest/gtest.h>

#include <windows.h>
#include <wincred.h>

#include <string>

namespace varn::wms {
namespace {

TEST(WindowsWmsConnection, PairingStoresTheCredentialInCredentialManager) {
    testing::FakeWms fake;
    auto store = platform::credentials::make_credential_manager_store();
    const std::string owner = "账户-" + std::to_string(::GetCurrentProcessId());
    const LinkOptions link{fake.base_address(), kRequestTimeout};
    struct Forget {
        CredentialStore& store;
        std::string target;
        ~Forget() { (void)store.remove(target); }
    } forget{*store, *wms_credential_target(owner)};

    fake.set_state({{"fixed_token", "tok-win-1"}});
    auto connected = wms_connection(*store, link, owner, "connect", "12345678", "main");
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_EQ((*connected)["connected"], true);
    // The system's own entry, under the account's target, holds the token's bytes.
    const std::wstring target(forget.target.begin(), forget.target.end());  // ASCII
    PCREDENTIALW entry = nullptr;
    ASSERT_TRUE(::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &entry));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry->CredentialBlob), entry->CredentialBlobSize),
              "tok-win-1");
    EXPECT_EQ(entry->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
    ::CredFree(entry);
    // The status request carries it.
    auto status = wms_connection(*store, link, owner, "status", std::nullopt, "main");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(fake.requests_to(kPathStatus).back()["headers"]["authorization"], "Bearer tok-win-1");

    auto gone = wms_connection(*store, link, owner, "disconnect", std::nullopt, "main");
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(json::dump(*gone), R"({"connected":false})");
    EXPECT_EQ(wms_connection(*store, link, owner, "status", std::nullopt, "main").error(), kNotPaired);
}

}  // namespace
}  // namespace varn::wms
