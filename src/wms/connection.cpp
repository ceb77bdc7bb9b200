/*
 * Runs the page's connect, status and disconnect operations for one account. The window and the
 * account are checked before any operation. Disconnect only removes the stored secret. Connect and
 * status both end by reading the secret back from the store and posting a status request with it,
 * so a connect is reported only once the new token has been stored and accepted by the program.
 */
#include "wms/connection.hpp"

#include "wms/credential.hpp"

namespace varn::wms {
namespace {

// True only for exactly kPairingCodeDigits ASCII digits; "1234567" (seven) and "1234 678" (a
// space) are both refused before anything is sent.
bool is_pairing_code(const std::string& code) {
    if (code.size() != kPairingCodeDigits) return false;
    for (char c : code) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

Result<json::Value> wms_connection(CredentialStore& store, const LinkOptions& link, const std::string& owner,
                                   const std::string& operation, const std::optional<std::string>& code,
                                   const std::string& window) {
    if (window != kMainWindowLabel) return std::unexpected(std::string(kMainWindowOnly));
    if (auto target = wms_credential_target(owner); !target) return std::unexpected(target.error());

    // Disconnect builds no client, so it still works while the program is unreachable.
    if (operation == "disconnect") {
        if (auto removed = wms_credential(store, owner, std::nullopt, true); !removed)
            return std::unexpected(removed.error());
        return json::Value{{"connected", false}};
    }

    auto client = build_wms_client(link);
    if (!client) return std::unexpected(client.error());

    if (operation == "connect") {
        const std::string typed = code.value_or(std::string());
        if (!is_pairing_code(typed)) return std::unexpected(std::string(kBadPairingCode));
        // Pairing sends an empty token, so there is no Authorization header; the reply must be an
        // object with a string token.
        auto paired = wms_post(*client, kPathPair, json::Value{{"code", typed}}, "");
        if (!paired) return std::unexpected(paired.error());
        const json::Value* token = nullptr;
        if (paired->is_object()) {
            auto it = paired->find("token");
            if (it != paired->end() && it->is_string()) token = &*it;
        }
        if (!token) return std::unexpected(std::string(kNoTokenReturned));
        if (auto stored = wms_credential(store, owner, token->get<std::string>(), false); !stored)
            return std::unexpected(stored.error());
    } else if (operation != "status") {
        return std::unexpected(std::string(kUnknownOperation));
    }

    auto secret = wms_credential(store, owner, std::nullopt, false);
    if (!secret) return std::unexpected(secret.error());
    auto status = wms_post(*client, kPathStatus, json::Value::object(), *secret);
    if (!status) return std::unexpected(status.error());
    json::Value answer = json::Value::object();
    answer["connected"] = true;
    answer["software"] = kSoftwareName;
    answer["status"] = std::move(*status);
    return answer;
}

}  // namespace varn::wms
