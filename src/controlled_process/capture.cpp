/*
 * Keeps what a child writes to one pipe as a bounded head and a sliding tail, turns the head into
 * text, and decides whether a program path names a batch file. capture_bytes fills an
 * OutputCapture and captured_output_text consumes it. is_batch_program takes the text after the
 * last '/' and compares its extension through equals_any_ignore_case.
 */
#include "controlled_process/capture.hpp"

#include "controlled_process/texts.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace varn::controlled_process {

void capture_bytes(OutputCapture& capture, std::string_view bytes) {
    // The test stops the unsigned subtraction from wrapping once kept is full. With kept at
    // OUTPUT_LIMIT_BYTES - 3 and 10 new bytes, room is 3: three bytes are kept and truncated is
    // set.
    const std::size_t room = capture.kept.size() < OUTPUT_LIMIT_BYTES ? OUTPUT_LIMIT_BYTES - capture.kept.size() : 0;
    capture.kept.append(bytes.substr(0, std::min(room, bytes.size())));
    if (room < bytes.size()) capture.truncated = true;
    capture.tail.append(bytes);
    // Dropping from the front keeps only the newest OUTPUT_TAIL_BYTES bytes, however much the
    // child writes.
    if (capture.tail.size() > OUTPUT_TAIL_BYTES) capture.tail.erase(0, capture.tail.size() - OUTPUT_TAIL_BYTES);
}

std::string captured_output_text(OutputCapture&& capture) {
    std::string text = util::utf8_lossy(capture.kept);
    capture.kept.clear();
    // The capture is consumed, so both buffers are released and not just emptied.
    capture.kept.shrink_to_fit();
    capture.tail.clear();
    capture.tail.shrink_to_fit();
    return text;
}

bool equals_any_ignore_case(std::span<const std::string_view> list, std::string_view key) {
    for (auto entry : list) {
        // The length check also keeps std::equal from reading past the end of key.
        if (entry.size() != key.size()) continue;
        if (std::equal(entry.begin(), entry.end(), key.begin(),
                       [](char a, char b) { return util::ascii_lower(a) == util::ascii_lower(b); }))
            return true;
    }
    return false;
}

bool is_batch_program(std::string_view program) {
    const auto slash = program.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
    if (name == "." || name == "..") return false;
    const auto dot = name.rfind('.');
    // No dot, or a name whose only dot leads it (".bat"), has no extension.
    if (dot == std::string_view::npos || dot == 0) return false;
    // rfind takes the last dot, so "run.tar.bat" yields "bat".
    const std::string_view extension = name.substr(dot + 1);
    // An extension that is not valid text counts as empty.
    if (!util::is_valid_utf8(extension)) return false;
    static constexpr std::string_view kBatch[] = {"cmd", "bat"};
    return equals_any_ignore_case(kBatch, extension);
}

}  // namespace varn::controlled_process
