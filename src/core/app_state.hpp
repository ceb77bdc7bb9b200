#pragma once
// The managed application state: one per process, created empty at start-up.
// Each collection sits behind its own lock (see util::Guarded for why a lock
// can report the collection unusable). The features' collections are held by
// types that are only declared here, so this layer knows no feature.
#include "util/guarded.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace varn {

namespace net { class HttpClient; }
namespace shell_sessions { struct ShellSessionRegistry; }
namespace agent_runtime { struct NativeTaskStore; }

// A feature's collection, made on first use by the feature's own code (where
// its type is complete), so every reader sees the same one.
template <typename T>
class FeatureState {
public:
    T& operator*() const { return get(); }
    T* operator->() const { return &get(); }

private:
    T& get() const {
        std::call_once(made_, [this] { value_ = std::make_shared<T>(); });
        return *value_;
    }
    mutable std::once_flag made_;
    mutable std::shared_ptr<T> value_;
};

struct AppState {
    // The shared HTTP client for the service links; built once at start-up.
    std::shared_ptr<net::HttpClient> http_client;
    // Canonical paths of the folders the user granted, in grant order.
    util::Guarded<std::vector<std::string>> granted_folders;
    // The native task map; replaced as a whole only by the start-up load.
    FeatureState<util::Guarded<agent_runtime::NativeTaskStore>> tasks;
    // Shell sessions; owned by the shell_sessions module.
    std::shared_ptr<shell_sessions::ShellSessionRegistry> shell_sessions;
    // Serialises rewrites of the per-owner application grant files.
    std::mutex app_grant_lock;

    // A feature's own state, by its type: made on first use by the feature's
    // code (where the type is complete and default-constructible), one per
    // type for the process, so every reader sees the same one. A feature
    // keeps its state here instead of adding a member to this struct.
    template <typename T>
    T& feature() {
        std::lock_guard lock(features_lock_);
        std::shared_ptr<void>& slot = features_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }

private:
    std::mutex features_lock_;
    std::map<std::type_index, std::shared_ptr<void>> features_;
};

}  // namespace varn
