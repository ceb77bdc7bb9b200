#pragma once
// The cloud road as both drivers must answer it (varn-invoke on Linux over
// libcurl, varn-invoke.exe under Wine over WinHTTP), against the fake VARN
// service: one script, one set of expected answers.
#include "json/json.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varn::cloud_driver {

// A request, a 404, a refused other host, an upload and a bad body: the
// service's port names the other host's URL.
inline std::string script(int port) {
    return R"({"cmd":"cloud_request","args":{"request":{"method":"POST","path":"/api/cloud/echo?a=1#frag",)"
           R"("headers":{"X-Test":"1","Content-Type":"text/plain","Cookie":"c=1"},"bodyBase64":"aGVsbG8="}}})"
           "\n"
           R"({"cmd":"cloud_request","args":{"request":{"method":"GET","path":"/no/such/route"}}})"
           "\n"
           R"({"cmd":"cloud_request","args":{"request":{"method":"GET","path":"https://127.0.0.2:)" +
           std::to_string(port) +
           R"(/app"}}})"
           "\n"
           R"({"cmd":"cloud_multipart","args":{"request":{"method":"POST","path":"/api/cloud/echo",)"
           R"("items":[{"name":"note","value":"v"},{"name":"f","dataBase64":"aGk=","filename":"a.txt"}]}}})"
           "\n"
           R"({"cmd":"cloud_request","args":{"request":{"method":"GET","path":"/api/cloud/echo","bodyBase64":"a"}}})"
           "\n";
}

// The reply's body, decoded and read as JSON.
inline json::Value echoed(const json::Value& reply) {
    auto body = util::base64_decode(reply["bodyBase64"].get<std::string>());
    if (!body) return nullptr;
    auto v = json::parse(*body);
    return v ? *v : json::Value();
}

inline void expect_answers(const std::vector<std::string>& lines, const std::string& origin) {
    ASSERT_EQ(lines.size(), 5u);

    auto first = json::parse(lines[0]);
    ASSERT_TRUE(first && first->contains("ok")) << lines[0];
    const json::Value& reply = (*first)["ok"];
    EXPECT_EQ(reply["status"], 200);
    EXPECT_EQ(reply["headers"]["content-type"], "application/json");
    const json::Value echo = echoed(reply);
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["path"], "/api/cloud/echo");
    EXPECT_EQ(echo["query"], "a=1");
    EXPECT_EQ(echo["bodyBase64"], "aGVsbG8=");
    EXPECT_EQ(echo["headers"]["user-agent"], "VARN-Desktop/0.2");
    EXPECT_EQ(echo["headers"]["content-type"], "text/plain");
    EXPECT_EQ(echo["headers"]["x-test"], "1");
    EXPECT_FALSE(echo["headers"].contains("cookie"));

    auto missing = json::parse(lines[1]);
    ASSERT_TRUE(missing && missing->contains("ok")) << lines[1];
    EXPECT_EQ((*missing)["ok"]["status"], 404);

    EXPECT_EQ(lines[2], R"({"err":"Desktop Cloud Bridge only allows )" + origin + R"("})");

    auto upload = json::parse(lines[3]);
    ASSERT_TRUE(upload && upload->contains("ok")) << lines[3];
    const json::Value form = echoed((*upload)["ok"]);
    EXPECT_EQ(form["headers"]["content-type"].get<std::string>().rfind("multipart/form-data; boundary=", 0), 0u)
        << form.dump();
    const std::string body = *util::base64_decode(form["bodyBase64"].get<std::string>());
    EXPECT_NE(body.find("Content-Disposition: form-data; name=\"note\"\r\n\r\nv\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nhi\r\n"),
              std::string::npos)
        << body;

    EXPECT_EQ(lines[4], R"({"err":"Request body base64 is invalid."})");
}

// One request to the origin.
inline const char* kOneRequest = R"({"cmd":"cloud_request","args":{"request":{"method":"GET","path":"/app"}}})"
                                 "\n";

// What a service that cannot be used answers: a send failure naming the URL.
inline std::string send_failure(const std::string& origin) {
    return R"x({"err":"VARN cloud request failed: error sending request for url )x"
           "(" +
           origin + R"x(/app)"})x";
}

}  // namespace varn::cloud_driver
