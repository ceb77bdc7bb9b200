// The credential's entry name and its three modes over a store; the keyring
// itself is exercised in keyring_test.cpp.
#include "wms/credential.hpp"
#include "wms/texts.hpp"

#include <gtest/gtest.h>

namespace varn::wms {
namespace {

// A store whose writes and deletes fail as a locked or vanished keyring does,
// over a working store that keeps what was there before.
class RefusingStore final : public CredentialStore {
public:
    StoreResult<std::string> read(const std::string& name) override { return inner.read(name); }
    StoreResult<void> write(const std::string&, const std::string&) override {
        return std::unexpected(
            StoreFailure{StoreFailure::Kind::unavailable, "Cannot create an item in a locked collection"});
    }
    StoreResult<void> remove(const std::string&) override {
        return std::unexpected(StoreFailure{StoreFailure::Kind::unavailable, "The name is not activatable"});
    }
    MemoryCredentialStore inner;
};

const std::string kAccount = "user-42";

TEST(CredentialTarget, IsPrefixAndSha256HexOfTheAccount) {
    EXPECT_EQ(*wms_credential_target("abc"),
              "VARN/WMS/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(wms_credential_target("a")->size(), 73u);
    EXPECT_TRUE(wms_credential_target(std::string(200, 'x')).has_value());
    // Bytes, not characters: 67 three-byte characters are 201 bytes.
    std::string wide;
    for (int i = 0; i < 67; ++i) wide += "账";
    EXPECT_EQ(wms_credential_target(wide).error(), kSignInFirst);
}

TEST(Credential, AccountOutsideOneToTwoHundredBytesFailsInEveryMode) {
    MemoryCredentialStore store;
    for (const std::string& account : {std::string(), std::string(201, 'x')}) {
        EXPECT_EQ(wms_credential(store, account, std::nullopt, false).error(), kSignInFirst);
        EXPECT_EQ(wms_credential(store, account, std::string("s"), false).error(), kSignInFirst);
        EXPECT_EQ(wms_credential(store, account, std::nullopt, true).error(), kSignInFirst);
    }
    EXPECT_EQ(wms_credential(store, std::string(200, 'x'), std::string("s"), false).value(), "");
}

TEST(Credential, WriteReadDeleteRoundTrip) {
    MemoryCredentialStore store;
    EXPECT_EQ(wms_credential(store, kAccount, std::nullopt, false).error(), kNotPaired);
    EXPECT_EQ(wms_credential(store, kAccount, std::string("first"), false).value(), "");
    EXPECT_EQ(wms_credential(store, kAccount, std::nullopt, false).value(), "first");
    EXPECT_EQ(wms_credential(store, kAccount, std::string("second"), false).value(), "");
    EXPECT_EQ(wms_credential(store, kAccount, std::nullopt, false).value(), "second");
    // Stored under the account's entry name.
    EXPECT_EQ(store.read(*wms_credential_target(kAccount)).value(), "second");
    // The secret given with delete is ignored.
    EXPECT_EQ(wms_credential(store, kAccount, std::string("x"), true).value(), "");
    EXPECT_EQ(wms_credential(store, kAccount, std::nullopt, false).error(), kNotPaired);
    // Deleting nothing succeeds.
    EXPECT_EQ(wms_credential(store, kAccount, std::nullopt, true).value(), "");
}

TEST(Credential, SecretOfOneTo4096BytesOnlyAndTheOldEntryStays) {
    MemoryCredentialStore store;
    const std::string largest(4096, 's');
    ASSERT_EQ(wms_credential(store, kAccount, largest, false).value(), "");
    EXPECT_EQ(wms_credential(store, kAccount, std::string(4097, 't'), false).error(), kCredentialInvalid);
    EXPECT_EQ(wms_credential(store, kAccount, std::string(), false).error(), kCredentialInvalid);
    EXPECT_EQ(wms_credential(store, kAccount, std::nullopt, false).value(), largest);
}

TEST(Credential, StoredBytesMustBeUtf8) {
    MemoryCredentialStore store;
    const std::string target = *wms_credential_target(kAccount);
    ASSERT_TRUE(store.write(target, std::string("\xff\xfe tok", 6)));
    EXPECT_EQ(wms_credential(store, kAccount, std::nullopt, false).error(), kCredentialCorrupt);
    // An empty entry written by another program reads as an empty secret.
    ASSERT_TRUE(store.write(target, ""));
    EXPECT_EQ(wms_credential(store, kAccount, std::nullopt, false).value(), "");
}

TEST(Credential, StoreFailuresKeepTheOldEntryAndAreNeverSuccess) {
    RefusingStore store;
    ASSERT_TRUE(store.inner.write(*wms_credential_target(kAccount), "old"));
    EXPECT_EQ(wms_credential(store, kAccount, std::string("new"), false).error(), kCannotSave);
    // A delete that did not happen must not look like one.
    EXPECT_EQ(wms_credential(store, kAccount, std::nullopt, true).error(),
              std::string(kCannotDelete) + "The name is not activatable");
    EXPECT_EQ(wms_credential(store, kAccount, std::nullopt, false).value(), "old");
}

}  // namespace
}  // namespace varn::wms
