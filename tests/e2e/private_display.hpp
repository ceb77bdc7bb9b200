#pragma once
// The test's own X display, and what the tests read off the screen.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace varn::e2e {

// The colour of one screen pixel as "RRGGBB" (ImageMagick's text form).
std::string screen_pixel(int x, int y);

// "RRGGBB" channels each within `slack` of the other's.
bool colour_near(const std::string& a, const std::string& b, int slack);

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

// "WxH+X+Y", as X tools write a place.
std::string describe(const Rect& r);

// A window's place on the screen (its own area, inside the frame), as the X
// server reports it.
Rect geometry(const std::string& id);

// A window's place once the window manager has stopped moving it (two reads
// a moment apart agree) and `also`, when given, holds of it; waited for up
// to `timeout`. The last place read either way.
struct Settled {
    Rect place;
    bool settled = false;
};
Settled settled_geometry(const std::string& id, std::chrono::milliseconds timeout,
                         const std::function<bool(const Rect&)>& also = {});

// An X server of the test's own (Xvfb, on a display number it picks itself)
// with a managing window manager, named in DISPLAY of the test process so
// that the client and every helper the test starts draw there: tests running
// side by side never share the focus, the screen or the clipboard. The wake
// channels of the client go to a runtime directory of the test's own as well.
class PrivateDisplay {
public:
    PrivateDisplay() = default;
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;
    ~PrivateDisplay() { stop(); }

    // Empty when ready, else why not.
    std::string start(const std::filesystem::path& dir);

    // The X server's process (the display goes when it ends).
    pid_t server() const { return server_; }

    void stop();

private:
    void save(const std::string& name);

    pid_t server_ = -1;
    pid_t manager_ = -1;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace varn::e2e
