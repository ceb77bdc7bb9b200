/*
 * Implements wms::CredentialStore on the Secret Service through libsecret's synchronous calls.
 * Each entry is selected by a single "name" attribute under the file's own schema, built per call
 * as an Attributes table that borrows the name. read and write move the secret as a binary value
 * with its length, and remove searches for every matching item, locked ones included, and deletes
 * them one by one. Every libsecret error is turned into a StoreFailure by failure_from, which also
 * frees it.
 */
#include "platform/linux/keyring/secret_credential_store.hpp"

#include <libsecret/secret.h>

#include <optional>
#include <string>

namespace varn::platform::keyring {
namespace {

// Our own schema, so that items another program keeps under the same
// attribute never answer for ours.
const SecretSchema* credential_schema() {
    // One static schema with a single string attribute; the all-null entry ends the attribute
    // list.
    static const SecretSchema schema = {
        "app.varn.desktop.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

// Attributes selecting the entry; the table borrows `name`.
struct Attributes {
    // The table has no free functions and borrows both key and value, so `name` must outlive it
    // and unref frees no strings.
    explicit Attributes(const std::string& name) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("name"), const_cast<char*>(name.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* table;
};

// Takes ownership of `error` and frees it; its message replaces the fallback only when non-empty,
// and the kind is always unavailable.
wms::StoreFailure failure_from(GError* error, const char* fallback) {
    wms::StoreFailure f{wms::StoreFailure::Kind::unavailable, fallback};
    if (error) {
        if (error->message && *error->message) f.detail = error->message;
        g_error_free(error);
    }
    return f;
}

class SecretCredentialStore final : public wms::CredentialStore {
public:
    wms::StoreResult<std::string> read(const std::string& name) override {
        Attributes attrs(name);
        GError* error = nullptr;
        SecretValue* value = secret_password_lookupv_binary_sync(credential_schema(), attrs.table, nullptr, &error);
        // An error wins over any value returned, and a null value without an error is the only
        // not_found case.
        if (error) {
            if (value) secret_value_unref(value);
            return std::unexpected(failure_from(error, "the keyring could not be read"));
        }
        if (!value) return std::unexpected(wms::StoreFailure{wms::StoreFailure::Kind::not_found, "no such entry"});
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // Built from pointer and length, so embedded NUL bytes survive; a null pointer gives an
        // empty secret.
        std::string secret(bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);
        return secret;
    }

    wms::StoreResult<void> write(const std::string& name, const std::string& secret) override {
        Attributes attrs(name);
        // Copied into the library's non-pageable memory.
        SecretValue* value =
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
        GError* error = nullptr;
        // The item is labelled with its name and stored in the default collection.
        gboolean stored = secret_password_storev_binary_sync(
            credential_schema(), attrs.table, SECRET_COLLECTION_DEFAULT, name.c_str(), value, nullptr, &error);
        secret_value_unref(value);
        // A false return without an error still fails, then with the fallback text.
        if (!stored || error) return std::unexpected(failure_from(error, "the keyring refused the entry"));
        return {};
    }

    // secret_password_clear() passes over locked items and then reports
    // "nothing removed", which would let a credential that is still stored
    // look deleted. So the items are searched for, locked ones included
    // (asking the keyring to unlock them, which prompts on a desktop), and
    // only "no item at all" counts as not found.
    wms::StoreResult<void> remove(const std::string& name) override {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (!service) return std::unexpected(failure_from(error, "the keyring could not be reached"));
        Attributes attrs(name);
        const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
        GList* items = secret_service_search_sync(service, credential_schema(), attrs.table, flags, nullptr, &error);
        g_object_unref(service);
        if (error) {
            g_list_free_full(items, g_object_unref);
            return std::unexpected(failure_from(error, "the keyring could not be searched"));
        }
        if (!items) return std::unexpected(wms::StoreFailure{wms::StoreFailure::Kind::not_found, "no such entry"});
        std::optional<wms::StoreFailure> failure;
        // Stops at the first failure; items deleted before it stay deleted, e.g. of three matches
        // with the second still locked, the first is removed and the third is not tried.
        for (GList* l = items; l && !failure; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (secret_item_get_locked(item)) {
                failure = wms::StoreFailure{wms::StoreFailure::Kind::unavailable, "the keyring is locked"};
            } else if (!secret_item_delete_sync(item, nullptr, &error)) {
                failure = failure_from(error, "the keyring refused to remove the entry");
                // failure_from already freed the error; clearing the pointer keeps it from being
                // passed on again.
                error = nullptr;
            }
        }
        g_list_free_full(items, g_object_unref);
        if (failure) return std::unexpected(std::move(*failure));
        return {};
    }
};

}  // namespace

// Each call returns a new store; the store holds no state of its own.
std::unique_ptr<wms::CredentialStore> make_secret_credential_store() {
    return std::make_unique<SecretCredentialStore>();
}

}  // namespace varn::platform::keyring
