/*
 * Turns the two cloud request readers into checks: each gives the reader's error text when a
 * request does not read, and nothing when it does, dropping the record.
 */
#include "app/install/cloud.hpp"

#include "cloud/cloud_bridge.hpp"
#include "cloud/multipart.hpp"

namespace varn::cloud {

std::optional<std::string> check_cloud_request(const json::Value& request) {
    auto r = read_cloud_request(request);
    if (!r) return r.error();
    return std::nullopt;
}

std::optional<std::string> check_multipart_request(const json::Value& request) {
    auto r = read_multipart_request(request);
    if (!r) return r.error();
    return std::nullopt;
}

}  // namespace varn::cloud
