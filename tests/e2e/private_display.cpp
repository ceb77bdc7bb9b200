/*
 * Runs a private Xvfb server with openbox on it, and reads the screen through X command-line tools
 * whose text output it parses. PrivateDisplay::start has Xvfb pick a display number and write it
 * to a pipe. Once the number is read, start saves DISPLAY and XDG_RUNTIME_DIR, points them at the
 * new display and folder, and waits until a window manager manages the root window. stop ends both
 * processes and restores the saved variables. settled_geometry polls geometry until two reads
 * agree.
 */
#include "e2e/private_display.hpp"

#include "e2e/processes.hpp"
#include "support/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace varn::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varn::testing::read_file;

// Crops the root window to the one pixel at (x, y) in ImageMagick's txt form, whose line ends with
// the hex colour after '#'; the six characters after the last '#' are returned, or empty when none
// was printed.
std::string screen_pixel(int x, int y) {
    std::string out = run_capture({"import", "-window", "root", "-crop",
                                   "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"});
    auto hash = out.rfind('#');
    return hash == std::string::npos ? "" : out.substr(hash + 1, 6);
}

// Compares the three two-digit hex channels: "ff8000" and "f88a05" differ by 7, 10 and 5, so they
// are near with slack 10 but not with 9. A side that is not six characters long is never near.
bool colour_near(const std::string& a, const std::string& b, int slack) {
    if (a.size() != 6 || b.size() != 6) return false;
    for (int i = 0; i < 6; i += 2) {
        if (std::abs(std::stoi(a.substr(i, 2), nullptr, 16) - std::stoi(b.substr(i, 2), nullptr, 16)) > slack)
            return false;
    }
    return true;
}

// Each label's value is the integer right after it on its line, so a label missing from xwininfo's
// output leaves that member at zero.
Rect geometry(const std::string& id) {
    std::string out = run_capture({"xwininfo", "-id", id});
    Rect r;
    std::istringstream in(out);
    auto field = [](const std::string& line, const char* name, int& v) {
        if (auto at = line.find(name); at != std::string::npos) v = std::atoi(line.c_str() + at + std::strlen(name));
    };
    for (std::string line; std::getline(in, line);) {
        field(line, "Absolute upper-left X:", r.x);
        field(line, "Absolute upper-left Y:", r.y);
        field(line, "Width:", r.w);
        field(line, "Height:", r.h);
    }
    return r;
}

std::string describe(const Rect& r) {
    return std::to_string(r.w) + "x" + std::to_string(r.h) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y);
}

// Each poll reads, waits 200 ms and reads again, succeeding only when both reads match and the
// optional predicate accepts the second; out.place keeps that second read even on time-out.
Settled settled_geometry(const std::string& id, std::chrono::milliseconds timeout,
                         const std::function<bool(const Rect&)>& also) {
    Settled out;
    out.settled = wait_until(
        [&] {
            const Rect before = geometry(id);
            // The window manager moves a window in steps a frame or two apart.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            out.place = geometry(id);
            return out.place == before && (!also || also(out.place));
        },
        timeout);
    return out;
}

std::string PrivateDisplay::start(const fs::path& dir) {
    fs::path runtime = dir / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    int fds[2];
    // Xvfb gets the write end as descriptor 3 through spawn_tied and writes its display number
    // there, ended by a newline.
    if (pipe2(fds, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
    server_ = spawn_tied({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                         dir / "xvfb.log", fds[1]);
    // With the parent's write end closed, read returns zero once Xvfb closes or dies, ending the
    // loop before the 20 s deadline.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + 20s;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (server_ <= 0 || number.find('\n') == std::string::npos)
        return "Xvfb named no display: " + read_file(dir / "xvfb.log");
    // Keeps what comes before the newline: "1\n" becomes DISPLAY ":1".
    number.erase(number.find('\n'));
    save("DISPLAY");
    save("XDG_RUNTIME_DIR");
    setenv("DISPLAY", (":" + number).c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // The number can come before the server takes connections, and a
    // window manager that finds no display gives up at once: wait for
    // the server, and start the manager again should it still give up.
    if (!wait_until([] { return !run_capture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).empty(); }, 20s))
        return "Xvfb does not answer on :" + number + ": " + read_file(dir / "xvfb.log");
    // Tests expect a managing window manager from their first window on.
    const fs::path log = dir / "openbox.log";
    if (!wait_until(
            [&] {
                // Reaps an openbox that has exited so the next line starts a new one; WNOHANG
                // keeps the poll from blocking while it runs.
                if (manager_ > 0 && waitpid(manager_, nullptr, WNOHANG) == manager_) manager_ = -1;
                if (manager_ <= 0) manager_ = spawn_tied({"openbox"}, log);
                return run_capture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                       std::string::npos;
            },
            20s))
        return "openbox does not manage the display :" + number + ": " + read_file(log);
    return "";
}

// Manager before server; clearing saved_ makes a second call, such as the destructor's, restore
// nothing again.
void PrivateDisplay::stop() {
    stop_tied(manager_);
    stop_tied(server_);
    for (auto& [name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    saved_.clear();
}

void PrivateDisplay::save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace varn::e2e
