#include "folder_access/files.hpp"

#include "folder_access/grants.hpp"
#include "folder_access/texts.hpp"
#include "json/json.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace varn::folder_access {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool compare_fs_entries(const DirectoryEntry& a, const DirectoryEntry& b) {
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
    if (content.size() > kWriteLimitBytes) return fail(kWriteTooLarge);
    auto placed = resolve_write_placed(granted_folders(state), path);
    if (!placed) return fail(placed.error());
    return write_into(*placed, content, false);
}

Done write_file_guarded(const std::string& path, const std::string& content, bool overwrite, AppState& state) {
    if (content.size() > kWriteLimitBytes) return fail(kWriteTooLarge);
    if (overwrite) return write_text_file(path, content, state);
    auto placed = resolve_write_placed(granted_folders(state), path);
    if (!placed) return fail(placed.error());
    return write_into(*placed, content, true);
}

JsonText entries_reply(const std::vector<DirectoryEntry>& entries) {
    std::string out = "[";
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const auto& e = entries[k];
        if (k) out += ',';
        out += "{\"name\":";
        json::dump_to(out, json::Value(e.name));
        out += ",\"path\":";
        json::dump_to(out, json::Value(e.path));
        out += ",\"is_dir\":";
        out += e.is_dir ? "true" : "false";
        out += ",\"size\":";
        out += std::to_string(e.size);
        out += '}';
    }
    out += ']';
    return JsonText{std::move(out)};
}

json::Value entries_to_json(const std::vector<DirectoryEntry>& entries) {
    json::Value array = json::Value::array();
    for (const auto& e : entries) {
        array.push_back(json::Value{{"name", e.name}, {"path", e.path}, {"is_dir", e.is_dir}, {"size", e.size}});
    }
    return array;
}

}  // namespace varn::folder_access
