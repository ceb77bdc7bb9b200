// The connection command against the fake WMS program, over an in-memory
// store that counts what it is asked.
#include "wms/connection.hpp"
#include "wms/credential.hpp"
#include "wms/fake_wms_process.hpp"
#include "wms/texts.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace varn::wms {
namespace {

using testing::FakeWms;
using testing::ok_reply;
using testing::reply;

// Counts every store operation so a test can prove that a refused call never touched the keyring;
// the fixture reads and writes inner directly so its own checks are not counted.
class CountingStore final : public CredentialStore {
public:
    StoreResult<std::string> read(const std::string& n) override {
        ++calls;
        return inner.read(n);
    }
    StoreResult<void> write(const std::string& n, const std::string& s) override {
        ++calls;
        return inner.write(n, s);
    }
    StoreResult<void> remove(const std::string& n) override {
        ++calls;
        return inner.remove(n);
    }
    MemoryCredentialStore inner;
    std::atomic<int> calls{0};
};

const std::string kOwner = "owner-1";

class ConnectionTest : public ::testing::Test {
protected:
    // The link is rebuilt on every call, so changing down between calls takes effect on the next
    // one.
    Result<json::Value> call(const std::string& operation, std::optional<std::string> code = std::nullopt,
                             const std::string& owner = kOwner, const std::string& window = "main") {
        return wms_connection(store, link(), owner, operation, code, window);
    }
    // Port 1 on the loopback address is the port nothing listens on, so a request there fails to
    // connect.
    LinkOptions link() const { return LinkOptions{down ? "http://127.0.0.1:1" : fake.base_address(), kRequestTimeout}; }
    // Any read failure, absence included, reads as std::nullopt here.
    std::optional<std::string> stored() {
        auto s = store.inner.read(*wms_credential_target(kOwner));
        if (!s) return std::nullopt;
        return *s;
    }
    // Stands in for an earlier pairing: the fake accepts the token and the store already holds it,
    // without any /pair request.
    void pair_in_advance(const std::string& token) {
        fake.set_state({{"token", token}});
        ASSERT_TRUE(store.inner.write(*wms_credential_target(kOwner), token));
    }

    FakeWms fake;
    CountingStore store;
    bool down = false;  // point the link at a port nothing listens on
};

TEST_F(ConnectionTest, ConnectPairsStoresAndReportsStatus) {
    // fixed_token makes the fake issue "tok-new" when paired.
    fake.set_state({{"fixed_token", "tok-new"}});
    auto got = call("connect", "12345678");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ((*got)["connected"], true);
    EXPECT_EQ((*got)["software"], "WMS 查询 V2.0.54");
    EXPECT_EQ((*got)["status"]["phase"], "idle");
    // rfind at position 0 checks that the dump begins with "connected" followed by "software", so
    // key order is part of the reply.
    EXPECT_EQ(json::dump(*got).rfind(R"({"connected":true,"software":)", 0), 0u);
    EXPECT_EQ(stored(), "tok-new");
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["path"], "/pair");
    EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
    EXPECT_EQ(seen[1]["path"], "/api/status");
    EXPECT_EQ(seen[1]["headers"]["authorization"], "Bearer tok-new");
}

TEST_F(ConnectionTest, OnlyTheMainWindowManagesTheLink) {
    for (const char* window : {"zorlet", "capture", "Main", ""}) {
        // The empty owner would fail the account check, yet the error is kMainWindowOnly: the
        // window is checked first, and case-sensitively ("Main").
        EXPECT_EQ(call("connect", "12345678", "", window).error(), kMainWindowOnly);
        EXPECT_EQ(call("disconnect", std::nullopt, kOwner, window).error(), kMainWindowOnly);
    }
    EXPECT_EQ(store.calls, 0);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ConnectionTest, AccountIsCheckedBeforeTheOperation) {
    for (const char* op : {"connect", "status", "disconnect", "bogus", ""}) {
        // Unknown and empty operations still get kSignInFirst, so the account, empty or 201 bytes
        // long, is checked before the operation.
        EXPECT_EQ(call(op, "12345678", "").error(), kSignInFirst) << op;
        EXPECT_EQ(call(op, "12345678", std::string(201, 'u')).error(), kSignInFirst) << op;
    }
    EXPECT_EQ(store.calls, 0);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ConnectionTest, DisconnectForgetsWithoutContactingTheProgram) {
    pair_in_advance("tok-1");
    down = true;
    for (int i = 0; i < 2; ++i) {  // the second time nothing is stored
        // The program is unreachable and the code is garbage, yet both calls succeed: disconnect
        // only removes the stored credential and succeeds even when none is stored.
        auto got = call("disconnect", "garbage code");
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(json::dump(*got), R"({"connected":false})");
    }
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ConnectionTest, StatusNeedsAStoredCredentialAndAReachableProgram) {
    // With no credential stored, status fails before contacting the program.
    EXPECT_EQ(call("status").error(), kNotPaired);
    EXPECT_TRUE(fake.requests().empty());
    pair_in_advance("tok-1");
    down = true;
    EXPECT_EQ(call("status").error(), kCannotConnect);
    down = false;
    // A credential the program refuses stays stored.
    fake.set_state({{"token", "another"}});
    // The fake now accepts only "another", so "tok-1" is refused; the refusal does not delete it.
    EXPECT_EQ(call("status").error(), "连接已失效");
    EXPECT_EQ(stored(), "tok-1");
}

TEST_F(ConnectionTest, StatusDataIsPassedOnUnread) {
    pair_in_advance("tok-1");
    const std::vector<json::Value> data = {json::Value::array({1, "x"}), json::Value(3.0), json::Value(nullptr),
                                           json::Value{{"anything", {{"nested", true}}}}};
    // Each scripted reply answers one status request, in order, so the loop below meets them in
    // sequence; arrays, numbers, null and objects all come back unchanged.
    for (const auto& d : data) fake.script_one(kPathStatus, ok_reply(d));
    for (const auto& d : data) {
        auto got = call("status", "ignored");
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_TRUE(json::equal((*got)["status"], d)) << json::dump(*got);
    }
}

TEST_F(ConnectionTest, PairingCodeMustBeEightAsciiDigitsAsTyped) {
    // These include full-width digits, a leading or trailing space, a sign and an embedded NUL;
    // each is refused before any request or store access.
    const std::vector<std::optional<std::string>> bad = {std::nullopt,
                                                         "",
                                                         "1234567",
                                                         "123456789",
                                                         " 12345678",
                                                         "12345678 ",
                                                         "+1234567",
                                                         "1234 678",
                                                         "１２３４５６７８",
                                                         "1234567a",
                                                         std::string("1234567\0", 8)};
    for (const auto& code : bad) EXPECT_EQ(call("connect", code).error(), kBadPairingCode);
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(store.calls, 0);

    fake.set_state({{"code", "00012345"}, {"fixed_token", "tok-z"}});
    ASSERT_TRUE(call("connect", "00012345").has_value());
    // Leading zeros survive: the code travels as the exact typed string.
    EXPECT_EQ(fake.requests_to(kPathPair).at(0)["body"], R"({"code":"00012345"})");
}

TEST_F(ConnectionTest, RefusedPairingKeepsTheEarlierCredential) {
    pair_in_advance("tok-old");
    // The refusal leaves the credential from the earlier pairing in place.
    EXPECT_EQ(call("connect", "87654321").error(), "连接码错误");
    EXPECT_EQ(stored(), "tok-old");
}

TEST_F(ConnectionTest, PairingReplyWithoutATextTokenStoresNothing) {
    pair_in_advance("tok-old");
    const std::vector<json::Value> replies = {ok_reply({{"token", 12345}}), ok_reply({{"other", "x"}}),
                                              ok_reply("tok-as-data"), ok_reply(json::Value(nullptr)),
                                              reply(200, {{"ok", true}})};
    fake.script(kPathPair, replies);
    // Each connect consumes one scripted reply: a number token, no token, a bare string, null
    // data, and a reply without the expected shape all give kNoTokenReturned.
    for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(call("connect", "12345678").error(), kNoTokenReturned);
    fake.script_one(kPathPair, ok_reply({{"token", ""}}));
    // An empty token and a 4097-byte token fall outside the credential's 1 to 4096 bytes.
    EXPECT_EQ(call("connect", "12345678").error(), kCredentialInvalid);
    fake.script_one(kPathPair, ok_reply({{"token", std::string(4097, 't')}}));
    EXPECT_EQ(call("connect", "12345678").error(), kCredentialInvalid);
    EXPECT_EQ(stored(), "tok-old");
    EXPECT_EQ(fake.count(kPathStatus), 0u);
}

TEST_F(ConnectionTest, TokenThatCannotTravelInAHeaderIsNeverSent) {
    // Stored as issued (the program's choice), but refused before any
    // request carries it: a line break would let it add headers of its own.
    fake.script_one(kPathPair, ok_reply({{"token", "tok\r\nX-Injected: 1"}}));
    EXPECT_EQ(call("connect", "12345678").error(), kCannotConnect);
    // Storing happens before the header check, so the issued token is kept even though the status
    // request never goes out.
    EXPECT_EQ(stored(), "tok\r\nX-Injected: 1");
    EXPECT_EQ(fake.count(kPathStatus), 0u);
}

TEST_F(ConnectionTest, StoredCredentialOutlivesAFailedStatusCheck) {
    fake.set_state({{"fixed_token", "tok-9"}});
    // Only the first status reply is scripted, so the later status call gets the fake's normal
    // answer.
    fake.script_one(kPathStatus, {{"status", 500}, {"body", "<html>busy</html>"}});
    // Pairing succeeded and the token is stored; only the status reply, an HTML error page, fails
    // to read.
    EXPECT_EQ(call("connect", "12345678").error(), kReplyMalformed);
    EXPECT_EQ(stored(), "tok-9");
    auto later = call("status");
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_EQ((*later)["connected"], true);
}

TEST_F(ConnectionTest, OperationIsComparedExactly) {
    pair_in_advance("tok-1");
    for (const char* op : {"Connect", "STATUS", "", " status", "status ", "Disconnect"})
        EXPECT_EQ(call(op, "12345678").error(), kUnknownOperation) << op;
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(stored(), "tok-1");
}

TEST_F(ConnectionTest, ProgramDownWhilePairing) {
    down = true;
    EXPECT_EQ(call("connect", "12345678").error(), kCannotConnect);
    // A pairing that never reached the program stores nothing.
    EXPECT_EQ(stored(), std::nullopt);
}

}  // namespace
}  // namespace varn::wms
