/*
 * Gates a mini-app's application calls by the list of appIds the page sent with the call. A call
 * passes only when its input has a string appId that exactly matches an entry in that list. An
 * app.list answer is cut down to the entries whose appId matches.
 */
#include "applications/miniapp_gate.hpp"

#include "applications/texts.hpp"

#include <algorithm>

namespace varn::applications {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The member `key` when it is a JSON string.
const std::string* text_member(const json::Value& input, const char* key) {
    // A non-object input, or a missing or non-string member, gives null, which the gate reports as
    // a missing appId rather than an ungranted one.
    if (!input.is_object()) return nullptr;
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

}  // namespace

Done app_granted_to_miniapp(const json::Value& input, const std::vector<std::string>& applications) {
    const std::string* appId = text_member(input, "appId");
    if (!appId) return std::unexpected(std::string(kMissingAppId));
    if (!contains(applications, *appId)) return std::unexpected(std::string(kAppNotGrantedToMiniapp));
    return kOk;
}

void filter_app_list_output(agent_runtime::ToolResult& result, const std::vector<std::string>& applications) {
    // app.list answers {"applications": [{"appId": ..., ...}, ...]}: an entry
    // stays when its application was granted to the mini-app.
    json::Value output = result.output;
    // The output is a copy that is written back only at the end, so an answer of any other shape
    // returns early and leaves result unchanged.
    if (!output.is_object()) return;
    auto list = output.find("applications");
    if (list == output.end() || !list->is_array()) return;
    json::Value kept = json::Value::array();
    for (auto& item : *list) {
        const std::string* id = text_member(item, "appId");
        // Entries without a string appId are dropped along with ungranted ones: with ["a"] granted
        // and entries a, b and one with a numeric appId, only a stays.
        if (id && contains(applications, *id)) kept.push_back(std::move(item));
    }
    *list = std::move(kept);
    result.output = output;
}

}  // namespace varn::applications
