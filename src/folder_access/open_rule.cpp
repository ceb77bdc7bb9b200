/*
 * Decides whether opening a path should ask the user first. A folder never asks; a file passes
 * without asking only when its extension, ASCII-lowercased, is in a fixed list of ordinary
 * document types.
 */
#include "folder_access/open_rule.hpp"

#include "folder_access/paths.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>

namespace varn::folder_access {

namespace {

constexpr std::array<std::string_view, 26> kOrdinaryDocuments = {
    "md",  "txt", "log", "csv", "tsv",  "yml",  "pdf",  "png",  "jpg",  "gif",  "bmp",  "odt",  "ods",
    "rtf", "mp3", "wav", "mp4", "json", "yaml", "toml", "jpeg", "webp", "docx", "xlsx", "pptx", "markdown",
};

}  // namespace

bool needs_open_confirmation(std::string_view path) {
    // A path that ends in no plain name ("..", a root) is no document.
    const auto name = file_name(path);
    if (!name) return true;
    const auto dot = name->rfind('.');
    // With no dot, or only a leading dot as in ".bashrc", there is no extension, so confirmation
    // is asked.
    if (dot == std::string::npos || dot == 0) return true;
    const std::string_view ext = std::string_view(*name).substr(dot + 1);
    if (!util::is_valid_utf8(ext)) return true;
    const std::string lower = util::ascii_lower(ext);
    // For example, "Report.PDF" lowers to "pdf" and passes, while "notes.md.exe" takes "exe" after
    // the last dot and asks.
    return std::find(kOrdinaryDocuments.begin(), kOrdinaryDocuments.end(), lower) == kOrdinaryDocuments.end();
}

bool open_target_needs_confirmation(const std::string& path) {
    if (util::is_directory(native_path(path))) return false;
    return needs_open_confirmation(path);
}

}  // namespace varn::folder_access
