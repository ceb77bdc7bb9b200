/*
 * Output capture for every platform, and the batch rule, which judges the name the system will run
 * and not the text as given. is_batch_program passes the text, and each name system_program_names
 * makes of it, through runnable_file_name and then has_batch_extension. The path separators, and
 * whether a leading dot starts an extension, are fixed per platform at compile time.
 */
#include "controlled_process/child_io.hpp"

#include "controlled_process/texts.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace varn::controlled_process {

void capture_bytes(OutputCapture& capture, std::string_view bytes) {
    const std::size_t room = capture.kept.size() < OUTPUT_LIMIT_BYTES ? OUTPUT_LIMIT_BYTES - capture.kept.size() : 0;
    capture.kept.append(bytes.substr(0, std::min(room, bytes.size())));
    // truncated is set only when some byte of a call misses kept, so a stream that ends exactly at
    // the limit is not marked.
    if (room < bytes.size()) capture.truncated = true;
    capture.tail.append(bytes);
    if (capture.tail.size() > OUTPUT_TAIL_BYTES) capture.tail.erase(0, capture.tail.size() - OUTPUT_TAIL_BYTES);
}

std::string captured_output_text(OutputCapture&& capture) {
    std::string text = util::utf8_lossy(capture.kept);
    capture.kept.clear();
    capture.kept.shrink_to_fit();
    capture.tail.clear();
    capture.tail.shrink_to_fit();
    return text;
}

bool equals_any_ignore_case(std::span<const std::string_view> list, std::string_view key) {
    for (auto entry : list) {
        if (entry.size() != key.size()) continue;
        if (std::equal(entry.begin(), entry.end(), key.begin(),
                       [](char a, char b) { return util::ascii_lower(a) == util::ascii_lower(b); }))
            return true;
    }
    return false;
}

namespace {

#ifdef _WIN32
// Windows takes both slashes as separators.
constexpr std::string_view kSeparators = "/\\";
// Windows runs a file named only ".bat" as a batch file, so a leading dot starts an extension
// there.
constexpr bool kLeadingDotIsExtension = true;
#else
constexpr std::string_view kSeparators = "/";
constexpr bool kLeadingDotIsExtension = false;
#endif

// The view is trimmed in place; a name of only dots and spaces, such as "...", becomes empty and
// has no extension.
void strip_trailing_dots_and_spaces(std::string_view& name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
}

bool has_batch_extension(std::string_view name) {
    if (name == "." || name == "..") return false;
    const auto dot = name.rfind('.');
    // No dot has no extension; neither, on Linux, a name whose only dot
    // leads it (".bat").
    if (dot == std::string_view::npos || (dot == 0 && !kLeadingDotIsExtension)) return false;
    const std::string_view extension = name.substr(dot + 1);
    // An extension that is not valid text counts as empty.
    if (!util::is_valid_utf8(extension)) return false;
    static constexpr std::string_view kBatch[] = {"cmd", "bat"};
    return equals_any_ignore_case(kBatch, extension);
}

}  // namespace

std::string runnable_file_name(std::string_view program) {
    const auto slash = program.find_last_of(kSeparators);
    std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
    // A drive-relative name ("C:run.bat") names the file after the drive.
    if (slash == std::string_view::npos && name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        name.remove_prefix(2);
    // "run.bat:stream" and "run.bat::$DATA" name a stream of run.bat; the
    // dots and spaces are stripped on either side of it.
    strip_trailing_dots_and_spaces(name);
    // Trace: "run.bat .:s " loses its trailing space, is cut at the first colon to "run.bat .",
    // and the second strip leaves "run.bat".
    name = name.substr(0, name.find(':'));
    strip_trailing_dots_and_spaces(name);
    return std::string(name);
}

bool is_batch_program(std::string_view program) {
    // Any one batch name refuses the program; on Linux system_program_names gives none, so only
    // the text itself is judged.
    if (has_batch_extension(runnable_file_name(program))) return true;
    for (const std::string& name : system_program_names(program))
        if (has_batch_extension(runnable_file_name(name))) return true;
    return false;
}

}  // namespace varn::controlled_process
