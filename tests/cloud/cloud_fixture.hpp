#pragma once
// A loopback service origin for the cloud tests: the scripted HTTPS fake on
// "https://localhost:PORT" (a host name, so case and trailing-dot rules can
// be tried) and a client that trusts its certificate for that host only.
#include "net/fake_server.hpp"
#include "net/http_client.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varn::testing {

inline std::shared_ptr<net::HttpClient> localhost_client() {
    net::HttpClientOptions o;
    o.proxies = {};
    o.trusted_cert_path = test_cert().cert;
    o.trusted_host = "localhost";
    auto c = net::HttpClient::create(std::move(o));
    if (!c) throw std::runtime_error(c.error());
    return *c;
}

class CloudFixture : public ::testing::Test {
protected:
    explicit CloudFixture(FakeServer::Options options = {.tls_listeners = 2}) : server(options) {}

    std::string origin(int i = 0) const { return "https://localhost:" + std::to_string(server.https_port(i)); }

    // The recorded request's body bytes (bodies up to 1 MiB are recorded).
    static std::string body_of(const nlohmann::json& record) {
        return *util::base64_decode(record["body_b64"].get<std::string>());
    }

    FakeServer server;
    std::shared_ptr<net::HttpClient> client = localhost_client();
};

// The bytes of a recorded header value (the fake writes them as latin-1).
inline std::string latin1_bytes(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Two-byte sequences only: every latin-1 character is one.
            auto d = static_cast<unsigned char>(utf8[++i]);
            out += static_cast<char>(((c & 0x1f) << 6) | (d & 0x3f));
        }
    }
    return out;
}

}  // namespace varn::testing
