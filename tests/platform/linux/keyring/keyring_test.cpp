// The credential store in the session's real Secret Service (gnome-keyring
// started by tools/test-env.sh), next to the in-memory store it must behave
// like; and the failure texts when the keyring cannot be reached.
#include "platform/linux/keyring/secret_credential_store.hpp"
#include "wms/credential.hpp"
#include "wms/texts.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <random>

#include <sys/wait.h>
#include <unistd.h>

namespace varn::wms {
namespace {

// Entry names unique to this run, so that runs never see each other's entries.
std::string unique_name(const std::string& tag) {
    // The run part is built once per process from the pid and a random number, so every name in
    // one run shares it and the tag keeps the names apart within the run.
    static const std::string run = std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());
    return "VARN/WMS/test-" + run + "-" + tag;
}

std::string random_bytes(std::size_t n) {
    // A fixed seed gives the same bytes on every call and every run, so a failing round trip can
    // be reproduced; masking with 0xFF spreads the bytes over the whole 0–255 range.
    std::mt19937 gen(12345);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

// Only declared: just the two specialisations below exist, so any other type in Stores fails to
// link.
template <typename Store>
std::unique_ptr<CredentialStore> make_store();
template <>
std::unique_ptr<CredentialStore> make_store<MemoryCredentialStore>() {
    return std::make_unique<MemoryCredentialStore>();
}
// An empty tag that only picks the Secret Service specialisation; the memory store is selected by
// its own class.
struct SecretStore {};
template <>
std::unique_ptr<CredentialStore> make_store<SecretStore>() {
    return platform::keyring::make_secret_credential_store();
}

template <typename Store>
class StoreTest : public ::testing::Test {
protected:
    std::unique_ptr<CredentialStore> store = make_store<Store>();
};
using Stores = ::testing::Types<MemoryCredentialStore, SecretStore>;
// Every TYPED_TEST here runs once per store type, so the keyring is held to the same results as
// the in-memory store.
TYPED_TEST_SUITE(StoreTest, Stores);

TYPED_TEST(StoreTest, ExactBytesRoundTrip) {
    auto& store = *this->store;
    // Lengths are passed explicitly where a secret holds a NUL, because the const char*
    // constructor would stop at the first NUL byte. For example, the non-UTF-8 literal is 4
    // escaped bytes plus 10 characters, which makes 14.
    const std::vector<std::string> secrets = {
        "tok-1", random_bytes(4096),  std::string("\xff\xfe\x00\x80 not utf-8", 14), std::string("a\0b", 3),
        "令牌",  std::string(1, '\0')};
    const std::string name = unique_name("bytes");
    for (const auto& secret : secrets) {
        // The same name is reused for every secret, so each write also checks that it replaces the
        // previous value.
        auto written = store.write(name, secret);
        ASSERT_TRUE(written.has_value()) << written.error().detail;
        auto back = store.read(name);
        ASSERT_TRUE(back.has_value()) << back.error().detail;
        EXPECT_EQ(*back, secret);
    }
    // The entry is removed so that it does not outlive the run in the real keyring.
    ASSERT_TRUE(store.remove(name).has_value());
}

TYPED_TEST(StoreTest, ReplaceRemoveAndNotFound) {
    auto& store = *this->store;
    const std::string a = unique_name("a"), b = unique_name("b");
    // A fresh unique name has no entry yet, so both read and remove report not_found rather than
    // an empty value.
    EXPECT_EQ(store.read(a).error().kind, StoreFailure::Kind::not_found);
    EXPECT_EQ(store.remove(a).error().kind, StoreFailure::Kind::not_found);
    ASSERT_TRUE(store.write(a, "first").has_value());
    ASSERT_TRUE(store.write(b, "other").has_value());
    ASSERT_TRUE(store.write(a, "second").has_value());
    EXPECT_EQ(store.read(a).value(), "second");
    ASSERT_TRUE(store.remove(a).has_value());
    EXPECT_EQ(store.read(a).error().kind, StoreFailure::Kind::not_found);
    EXPECT_EQ(store.remove(a).error().kind, StoreFailure::Kind::not_found);
    // Replacing and removing a left b untouched.
    EXPECT_EQ(store.read(b).value(), "other");
    ASSERT_TRUE(store.remove(b).has_value());
}

class KeyringCredential : public ::testing::Test {
protected:
    void SetUp() override { account = "acct-" + unique_name("account"); }
    // Deletes through the credential's delete mode. The result is dropped because the test may
    // already have deleted the entry.
    void TearDown() override { (void)wms_credential(*store, account, std::nullopt, true); }
    std::unique_ptr<CredentialStore> store = platform::keyring::make_secret_credential_store();
    std::string account;
};

TEST_F(KeyringCredential, ModesOverTheKeyring) {
    // The last two arguments choose the mode: no value and false reads, a value writes, and true
    // deletes. A successful write or delete yields an empty string.
    EXPECT_EQ(wms_credential(*store, account, std::nullopt, false).error(), kNotPaired);
    const std::string largest(4096, 'k');
    ASSERT_EQ(wms_credential(*store, account, largest, false).value(), "");
    EXPECT_EQ(wms_credential(*store, account, std::nullopt, false).value(), largest);
    EXPECT_EQ(wms_credential(*store, account, std::string(4097, 'k'), false).error(), kCredentialInvalid);
    EXPECT_EQ(wms_credential(*store, account, std::string(), false).error(), kCredentialInvalid);
    EXPECT_EQ(wms_credential(*store, account, std::nullopt, false).value(), largest);
    // Kept under the account's entry name.
    EXPECT_EQ(store->read(*wms_credential_target(account)).value(), largest);
    EXPECT_EQ(wms_credential(*store, account, std::nullopt, true).value(), "");
    // Deleting an entry that is already gone still succeeds here, unlike store->remove, which
    // reports not_found.
    EXPECT_EQ(wms_credential(*store, account, std::nullopt, true).value(), "");
    EXPECT_EQ(wms_credential(*store, account, std::nullopt, false).error(), kNotPaired);
}

TEST_F(KeyringCredential, BlobsWrittenByOthers) {
    const std::string target = *wms_credential_target(account);
    // A two-byte blob written straight to the store, which the read mode then reports as corrupt.
    ASSERT_TRUE(store->write(target, std::string("\xc3\x28", 2)).has_value());
    EXPECT_EQ(wms_credential(*store, account, std::nullopt, false).error(), kCredentialCorrupt);
    ASSERT_TRUE(store->write(target, "").has_value());
    // A stored empty blob reads back as an empty value rather than as not paired.
    EXPECT_EQ(wms_credential(*store, account, std::nullopt, false).value(), "");
}

// Runs the probe with the session bus pointing nowhere: the keyring is out of
// reach as it is on a desktop without a Secret Service.
std::string probe_without_keyring(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        // The child sends its stdout into the pipe and closes both original ends, so the only
        // writer left is its stdout.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        // Only the child's environment changes; the test process keeps its working keyring for the
        // later read.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/varn-no-bus", 1);
        unsetenv("DISPLAY");
        std::vector<char*> argv;
        std::string probe = WMS_KEYRING_PROBE;
        argv.push_back(probe.data());
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(probe.c_str(), argv.data());
        // This is reached only if execv fails. _exit skips the forked copy's exit handlers, and
        // the empty output then fails the comparison.
        _exit(127);
    }
    // The parent must close its write end, or read would never return 0 and the loop would block.
    close(out[1]);
    std::string text;
    std::array<char, 512> buf;
    ssize_t n;
    while ((n = read(out[0], buf.data(), buf.size())) > 0) text.append(buf.data(), static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    // This reaps the child; its exit status is ignored because only the printed text is compared.
    waitpid(pid, &status, 0);
    return text;
}

TEST_F(KeyringCredential, UnreachableKeyringGivesTheTextsAndKeepsTheEntry) {
    ASSERT_EQ(wms_credential(*store, account, std::string("kept"), false).value(), "");
    EXPECT_EQ(probe_without_keyring({"read", account}), std::string("error ") + kNotPaired);
    EXPECT_EQ(probe_without_keyring({"write", account, "replacement"}), std::string("error ") + kCannotSave);
    const std::string deleted = probe_without_keyring({"delete", account});
    EXPECT_EQ(deleted.rfind(std::string("error ") + kCannotDelete, 0), 0u) << deleted;
    EXPECT_GT(deleted.size(), std::string("error ").size() + std::string(kCannotDelete).size());
    // An empty account is turned away with kSignInFirst before any store is asked.
    EXPECT_EQ(probe_without_keyring({"read", ""}), std::string("error ") + kSignInFirst);
    // Nothing the unreachable calls did touched the entry.
    EXPECT_EQ(wms_credential(*store, account, std::nullopt, false).value(), "kept");
}

// A password-protected keyring, locked, in a session of its own without a
// display: no prompt can unlock it, so every mode fails and the entry stays.
TEST(LockedKeyring, EveryModeFailsWithItsTextAndTheEntryStays) {
    // timeout bounds a hung session at 60 s. dbus-run-session gives the script a private bus, and
    // stderr is discarded so that only the script's report lines are collected.
    const std::string command = std::string("timeout 60 env -u DISPLAY -u WAYLAND_DISPLAY dbus-run-session -- ") +
                                WMS_LOCKED_KEYRING_SCRIPT + " " + WMS_KEYRING_PROBE + " locked-account 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 512> buf;
    while (std::fgets(buf.data(), buf.size(), pipe)) out += buf.data();
    pclose(pipe);
    // The trailing space comes from the probe printing "ok " followed by the empty result of a
    // write.
    EXPECT_NE(out.find("stored: ok \n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("locked-read: error ") + kNotPaired + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("locked-write: error ") + kCannotSave + "\n"), std::string::npos) << out;
    // The credential is still stored: a delete must not report success.
    EXPECT_NE(out.find(std::string("locked-delete: error ") + kCannotDelete), std::string::npos) << out;
    // The script's final report still names an item path under the login collection, so the locked
    // entry survived all three modes.
    EXPECT_NE(out.find("remaining: (@ao [], [objectpath '/org/freedesktop/secrets/collection/login/"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace varn::wms
