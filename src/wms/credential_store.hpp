#pragma once
// Where the WMS connection secret lives: one entry per name, holding exact
// bytes. The desktop build keeps it in the Secret Service (libsecret); tests
// of the flows above it use the in-memory store below.
//
// Failures carry a detail text for the delete path only: read and write
// failures are shown to the user with fixed texts, and nothing here ever puts
// the secret itself into a detail.
#include <expected>
#include <map>
#include <mutex>
#include <string>

namespace varn::wms {

struct StoreFailure {
    enum class Kind { not_found, unavailable };
    Kind kind = Kind::unavailable;
    std::string detail;  // the store's own message, e.g. "Cannot autolaunch D-Bus without X11 $DISPLAY"
};

template <typename T>
using StoreResult = std::expected<T, StoreFailure>;

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The bytes stored under `name`; not_found when there is no entry.
    virtual StoreResult<std::string> read(const std::string& name) = 0;
    // Creates the entry or replaces it as a whole. A failed write leaves the
    // earlier entry as it was.
    virtual StoreResult<void> write(const std::string& name, const std::string& secret) = 0;
    // not_found when there was nothing to remove.
    virtual StoreResult<void> remove(const std::string& name) = 0;
};

// A process-local store: for tests of the flows, and wherever no keyring is
// wanted. Safe to use from several threads.
class MemoryCredentialStore final : public CredentialStore {
public:
    StoreResult<std::string> read(const std::string& name) override {
        std::lock_guard g(mutex_);
        auto it = entries_.find(name);
        if (it == entries_.end()) return std::unexpected(StoreFailure{StoreFailure::Kind::not_found, "no such entry"});
        return it->second;
    }
    StoreResult<void> write(const std::string& name, const std::string& secret) override {
        std::lock_guard g(mutex_);
        entries_[name] = secret;
        return {};
    }
    StoreResult<void> remove(const std::string& name) override {
        std::lock_guard g(mutex_);
        if (entries_.erase(name) == 0)
            return std::unexpected(StoreFailure{StoreFailure::Kind::not_found, "no such entry"});
        return {};
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> entries_;
};

}  // namespace varn::wms
