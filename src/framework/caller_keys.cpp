#include "framework/caller_keys.hpp"

#include <utility>

namespace varn::framework {

CallerKeys::CallerKeys(std::string local_scheme) : local_scheme_(std::move(local_scheme)) {}

void CallerKeys::begin_load(std::string fresh_key) {
    pending_key_ = std::move(fresh_key);
    loading_ = true;
}

void CallerKeys::commit(std::string uri) {
    // The committed document was created with the script installed at the
    // start of this load.
    current_key_ = pending_key_;
    current_uri_ = std::move(uri);
    loading_ = false;
}

void CallerKeys::abandon_load() { loading_ = false; }

void CallerKeys::document_url_changed(std::string uri) {
    if (!loading_ && !current_key_.empty()) current_uri_ = std::move(uri);
}

std::optional<std::string> CallerKeys::context_for(std::string_view key) const {
    if (current_key_.empty() || key.size() != current_key_.size()) return std::nullopt;
    // Compare every byte so the time taken says nothing about the key.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(key[i] ^ current_key_[i]);
    if (diff != 0) return std::nullopt;
    return context_of(current_uri_);
}

std::string CallerKeys::context_of(std::string_view uri) const {
    if (uri.size() > local_scheme_.size() && uri.substr(0, local_scheme_.size()) == local_scheme_ &&
        uri[local_scheme_.size()] == ':')
        return std::string(kLocalContext);
    return std::string(uri);
}

}  // namespace varn::framework
