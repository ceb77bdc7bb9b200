// Small X11 probe for the GUI tests: what the window manager and the X server
// say about our windows, independent of the program under test.
//   x_helper active-title          title of _NET_ACTIVE_WINDOW
//   x_helper find ROLE PID         window ids (decimal) with WM_WINDOW_ROLE == ROLE of PID
//   x_helper viewable ID           "1" when mapped and viewable, else "0"
//   x_helper close ID              asks the window to close (WM_DELETE_WINDOW)
//   x_helper iconify ID            minimizes the window
//   x_helper grab                  grabs ctrl+shift+space, prints "grabbed", holds until stdin closes
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

Display* dpy;

std::string text_property(Window w, const char* name, const char* type) {
    Atom prop = XInternAtom(dpy, name, False);
    Atom want = XInternAtom(dpy, type, False);
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, prop, 0, 4096, False, want, &actual, &format, &n, &after, &data) != Success ||
        !data)
        return {};
    std::string out(reinterpret_cast<char*>(data), n);
    XFree(data);
    return out;
}

long cardinal(Window w, const char* name) {
    Atom prop = XInternAtom(dpy, name, False);
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, prop, 0, 1, False, AnyPropertyType, &actual, &format, &n, &after, &data) !=
            Success ||
        !data || n == 0)
        return -1;
    long v = *reinterpret_cast<long*>(data);
    XFree(data);
    return v;
}

void walk(Window w, std::vector<Window>& out) {
    out.push_back(w);
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &kids, &n)) return;
    for (unsigned i = 0; i < n; ++i) walk(kids[i], out);
    if (kids) XFree(kids);
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "no display\n");
        return 3;
    }
    XSetErrorHandler(ignore_errors);
    std::string cmd = argv[1];
    Window root = DefaultRootWindow(dpy);
    if (cmd == "active-title") {
        long active = cardinal(root, "_NET_ACTIVE_WINDOW");
        if (active <= 0) return 0;
        std::cout << text_property(static_cast<Window>(active), "_NET_WM_NAME", "UTF8_STRING") << "\n";
        return 0;
    }
    if (cmd == "find" && argc >= 4) {
        std::vector<Window> all;
        walk(root, all);
        long pid = std::atol(argv[3]);
        for (Window w : all) {
            if (text_property(w, "WM_WINDOW_ROLE", "STRING") != argv[2]) continue;
            if (cardinal(w, "_NET_WM_PID") != pid) continue;
            std::cout << w << "\n";
        }
        return 0;
    }
    if (cmd == "viewable" && argc >= 3) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(dpy, std::strtoul(argv[2], nullptr, 10), &a)) return 1;
        std::cout << (a.map_state == IsViewable ? "1" : "0") << "\n";
        return 0;
    }
    if (cmd == "close" && argc >= 3) {
        Window w = std::strtoul(argv[2], nullptr, 10);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy, w, False, NoEventMask, &ev);
        XSync(dpy, False);
        return 0;
    }
    if (cmd == "iconify" && argc >= 3) {
        XIconifyWindow(dpy, std::strtoul(argv[2], nullptr, 10), DefaultScreen(dpy));
        XSync(dpy, False);
        return 0;
    }
    if (cmd == "grab") {
        KeyCode code = XKeysymToKeycode(dpy, XK_space);
        XGrabKey(dpy, code, ControlMask | ShiftMask, root, False, GrabModeAsync, GrabModeAsync);
        XSync(dpy, False);
        std::cout << "grabbed" << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }
    return 2;
}
