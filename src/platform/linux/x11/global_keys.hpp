#pragma once
// System-wide key grabs on the X11 root window (the GDK display's own
// connection, so presses arrive on the GTK main loop).
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace varn::platform {

struct KeyCombo {
    bool ctrl = false, shift = false, alt = false, super = false;
    std::string key;   // "space", "q", "f5"
    std::string text;  // as registered, for error texts
};

class GlobalKeys {
public:
    // Grabs every combination (also with NumLock and CapsLock on, which must
    // not change what a press means). All or nothing: when one cannot be
    // grabbed, none stays grabbed and the error says which and why.
    // `on_key` gets the combination's index and whether it was a press.
    static std::expected<std::unique_ptr<GlobalKeys>, std::string> grab(
        const std::vector<KeyCombo>& combos, std::function<void(std::size_t index, bool pressed)> on_key);
    ~GlobalKeys();

    struct Impl;

private:
    explicit GlobalKeys(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace varn::platform
