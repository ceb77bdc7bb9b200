#pragma once
// Which document of a web view may call, and with which context.
//
// Each load gets a fresh random key, installed into the page interface script
// before the load's document is created. Only the top frame's document gets
// the script, so only it can name the key; a message with any other key
// (from an iframe, from the document that was just replaced, or made up) is
// refused. The context a call carries is the URL of the committed document
// the key belongs to, never what the page claims.
#include <optional>
#include <string>
#include <string_view>

namespace varn::framework {

inline constexpr std::string_view kLocalContext = "local";

class CallerKeys {
public:
    // `local_scheme`: the scheme of our built-in pages (their context is "local").
    explicit CallerKeys(std::string local_scheme);

    // A load of the top frame starts; `fresh_key` is what the script
    // installed for it holds. The document shown until the commit keeps its
    // own key (a load that fails before committing leaves it in place).
    void begin_load(std::string fresh_key);
    // The load committed: from now on only its document may call.
    void commit(std::string uri);
    // The load ended without a commit.
    void abandon_load();
    // The URL of the shown document changed within the document (history
    // API, fragment); ignored while a load is on its way, when the web view
    // already reports the next document's URL.
    void document_url_changed(std::string uri);

    // The context for a caller holding `key`; nothing when it may not call.
    std::optional<std::string> context_for(std::string_view key) const;
    // The key of the document now shown (empty before the first commit).
    const std::string& current_key() const { return current_key_; }
    // The key the next document will get.
    const std::string& pending_key() const { return pending_key_; }
    bool loading() const { return loading_; }

    // "local" for our own scheme, else the URL itself.
    std::string context_of(std::string_view uri) const;

private:
    std::string local_scheme_;
    std::string current_key_;
    std::string current_uri_;
    std::string pending_key_;
    bool loading_ = false;
};

}  // namespace varn::framework
