/*
 * Holds the parts of the folder file operations that do not depend on the platform: the listing
 * order, the two JSON forms of a listing, and the size check and guard that come before the
 * platform's write_into. Both JSON forms take their fields from each_field, so their keys and
 * values stay in step.
 */
#include "folder_access/files.hpp"

#include "folder_access/grants.hpp"
#include "folder_access/texts.hpp"
#include "json/json.hpp"
#include "json/text.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>

namespace varn::folder_access {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool compare_fs_entries(const DirectoryEntry& a, const DirectoryEntry& b) {
    // When exactly one entry is a folder, a sorts first just when it is the folder.
    if (a.is_dir != b.is_dir) return a.is_dir;
    // std::string compares bytes as unsigned, and a prefix sorts first.
    return unicode_lower(a.name) < unicode_lower(b.name);
}

void sort_entries(std::vector<DirectoryEntry>& entries) {
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries) keys.push_back(unicode_lower(e.name));
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorting indices instead of entries lets every comparison read the precomputed keys; a file
    // "b", a folder "A" and a file "a" come out as "A", "a", "b".
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        if (entries[x].is_dir != entries[y].is_dir) return entries[x].is_dir;
        return keys[x] < keys[y];
    });
    std::vector<DirectoryEntry> sorted;
    sorted.reserve(entries.size());
    for (std::size_t k : order) sorted.push_back(std::move(entries[k]));
    entries = std::move(sorted);
}

Done write_text_file(const std::string& path, const std::string& content, AppState& state) {
    // Checked before the guard, so an oversized write is refused without touching the file system.
    if (content.size() > kWriteLimitBytes) return fail(kWriteTooLarge);
    auto placed = resolve_write_placed(granted_folders(state), path);
    if (!placed) return fail(placed.error());
    return write_into(*placed, content, false);
}

Done write_file_guarded(const std::string& path, const std::string& content, bool overwrite, AppState& state) {
    if (content.size() > kWriteLimitBytes) return fail(kWriteTooLarge);
    // Approved overwrites go through write_text_file, which repeats the size check and replaces
    // any existing file.
    if (overwrite) return write_text_file(path, content, state);
    auto placed = resolve_write_placed(granted_folders(state), path);
    if (!placed) return fail(placed.error());
    // Without approval, create_new is true, so an existing name makes the write fail instead of
    // being replaced.
    return write_into(*placed, content, true);
}

namespace {

// An entry's fields, named once, in the order of the record: the reply
// writes them in this order, the tool output as a JSON object (whose
// members are in key order).
template <typename Field>
void each_field(const DirectoryEntry& e, Field&& field) {
    field("name", json::Value(e.name));
    field("path", json::Value(e.path));
    field("is_dir", json::Value(e.is_dir));
    field("size", json::Value(e.size));
}

}  // namespace

JsonText entries_reply(const std::vector<DirectoryEntry>& entries) {
    // An empty listing gives "[]".
    std::string out = "[";
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k) out += ',';
        // Starting with '{' lets the first field open the object while every later field is
        // preceded by a comma.
        char separator = '{';
        each_field(entries[k], [&](std::string_view key, const json::Value& value) {
            out += separator;
            separator = ',';
            out += json::quote(key);
            out += ':';
            json::dump_to(out, value);
        });
        out += '}';
    }
    out += ']';
    return JsonText{std::move(out)};
}

json::Value entries_to_json(const std::vector<DirectoryEntry>& entries) {
    json::Value array = json::Value::array();
    for (const auto& e : entries) {
        json::Value object = json::Value::object();
        // The object's member order comes from the JSON type, not from each_field.
        each_field(e, [&](std::string_view key, json::Value value) { object[std::string(key)] = std::move(value); });
        array.push_back(std::move(object));
    }
    return array;
}

}  // namespace varn::folder_access
