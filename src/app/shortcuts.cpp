/*
 * Parses shortcut texts into a modifier bitmask and a lower-case key, and reacts to the two global
 * shortcuts. handle_global_shortcut compares each press with the parsed capture and toggle
 * shortcuts. A capture goes to Zorlet when it has the focus; otherwise it goes through the
 * CaptureControls, with the start run as a blocking job. A refused registration is written to
 * standard error and to a log in the data directory.
 */
#include "app/shortcuts.hpp"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>

namespace varn {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // Lower-cases byte by byte through unsigned char, so only ASCII letters change.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Accepts a single letter or digit, a named key, or "f" followed by digits from 1 to 24. For
// example, "f12" gives n = 12 and passes, while "f0" and "f25" fail. A lone "f" passes the
// single-character check.
bool known_key(const std::string& key) {
    if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) return true;
    static constexpr std::string_view named[] = {"space",  "enter", "tab",   "escape",     "backspace", "delete",
                                                 "insert", "home",  "end",   "pageup",     "pagedown",  "up",
                                                 "down",   "left",  "right", "printscreen"};
    for (auto n : named)
        if (key == n) return true;
    if (key.size() >= 2 && key[0] == 'f') {
        int n = 0;
        for (std::size_t i = 1; i < key.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(key[i]))) return false;
            n = n * 10 + (key[i] - '0');
        }
        return n >= 1 && n <= 24;
    }
    return false;
}

}  // namespace

Result<Shortcut> parse_shortcut(std::string_view text) {
    Shortcut out;
    std::string rest = lower(text);
    std::vector<std::string> tokens;
    std::size_t start = 0;
    for (;;) {
        // Splits on every '+': the last token is the key and the earlier ones are modifiers. For
        // example, "Ctrl+Shift+Space" gives ctrl, shift, space and the modifiers Ctrl|Shift. An
        // empty text or a trailing '+' leaves an empty key, which fails as an unknown key.
        auto plus = rest.find('+', start);
        tokens.push_back(rest.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        const auto& t = tokens[i];
        unsigned bit = 0;
        if (t == "ctrl" || t == "control")
            bit = kModCtrl;
        else if (t == "shift")
            bit = kModShift;
        else if (t == "alt" || t == "option")
            bit = kModAlt;
        else if (t == "super" || t == "meta" || t == "command")
            bit = kModSuper;
        if (bit == 0)
            return std::unexpected("couldn't parse shortcut `" + std::string(text) + "`: unknown modifier `" + t + "`");
        // A repeated modifier sets the same bit again and is accepted.
        out.modifiers |= bit;
    }
    out.key = tokens.back();
    if (!known_key(out.key))
        return std::unexpected("couldn't parse shortcut `" + std::string(text) + "`: unknown key `" + out.key + "`");
    return out;
}

// Stops at the first text that fails and returns only that error.
Result<std::vector<Shortcut>> parse_shortcuts(const std::vector<std::string_view>& texts) {
    std::vector<Shortcut> out;
    for (auto t : texts) {
        auto s = parse_shortcut(t);
        if (!s) return std::unexpected(s.error());
        out.push_back(*s);
    }
    return out;
}

void handle_global_shortcut(App& app, const CaptureControls& controls, const Shortcut& shortcut, ShortcutState state) {
    // Only presses act; releases are ignored.
    if (state != ShortcutState::pressed) return;
    // Parsed once, on the first press; the dereference relies on the constants parsing, which
    // register_shortcuts in startup.cpp checks before any grab.
    static const Shortcut capture = *parse_shortcut(kCaptureShortcut);
    static const Shortcut toggle = *parse_shortcut(kToggleZorletShortcut);
    Windows& windows = app.windows();
    if (shortcut == capture) {
        // The overlay is up and holds the focus: a new start would take the
        // overlay itself for the window to return to.
        if (windows.exists("capture")) {
            auto shown = windows.is_visible("capture");
            if (shown && *shown) return;
        }
        // When Zorlet has the focus, the capture is relayed to its page and the overlay is not
        // used.
        if (windows.exists("zorlet")) {
            auto focused = windows.is_focused("zorlet");
            if (focused && *focused) {
                if (controls.relayed) controls.relayed(app);
                (void)windows.emit_to("zorlet", std::string(kGlobalCaptureRequestEvent), json::Value());
                return;
            }
        }
        auto start = controls.start;
        // With begin, the capture is begun here on the main thread, and only the returned opening
        // step runs in the job. A failed begin is reported and nothing is spawned.
        if (controls.begin) {
            auto opening = controls.begin(app);
            if (!opening) {
                std::string line = std::string(kGlobalCaptureFailedPrefix) + opening.error() + "\n";
                std::fputs(line.c_str(), stderr);
                return;
            }
            start = std::move(*opening);
        }
        Done taken = app.spawn_blocking([&app, start] {
            // When no start exists, the job reports kNotAvailable instead of calling it.
            Done done = start ? start(app) : Done(std::unexpected(std::string(kNotAvailable)));
            if (!done) {
                std::string line = std::string(kGlobalCaptureFailedPrefix) + done.error() + "\n";
                std::fputs(line.c_str(), stderr);
            }
        });
        if (!taken) {
            std::string line = std::string(kGlobalCaptureFailedPrefix) + taken.error() + "\n";
            std::fputs(line.c_str(), stderr);
            // Never to be opened: the capture it began ends.
            if (controls.begin && controls.cancel) (void)controls.cancel(app);
        }
        return;
    }
    if (shortcut == toggle) {
        // Does nothing when the Zorlet window does not exist. A visible window is put away; a
        // hidden one is centred, shown and focused.
        if (!windows.exists("zorlet")) return;
        auto visible = windows.is_visible("zorlet");
        if (visible && *visible) {
            (void)windows.put_away("zorlet");
        } else {
            (void)windows.center("zorlet");
            (void)windows.show("zorlet");
            (void)windows.set_focus("zorlet");
        }
    }
}

void report_shortcut_registration_failure(App& app, const std::string& error) {
    std::string line = std::string(kShortcutsUnavailablePrefix) + error + "\n";
    std::fputs(line.c_str(), stderr);
    auto dir = app.data_dir();
    if (!dir) return;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    // Truncated at each report, so the log holds only the latest error. When there is no data
    // directory, the error goes to standard error only.
    std::ofstream log(*dir / kShortcutLogName, std::ios::binary | std::ios::trunc);
    if (log) log << error;
}

}  // namespace varn
