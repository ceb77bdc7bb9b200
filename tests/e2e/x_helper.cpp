// Small X11 probe for the GUI tests: what the window manager and the X server
// say about our windows, independent of the program under test.
//   x_helper active-title          title of _NET_ACTIVE_WINDOW
//   x_helper top-title             title of the topmost viewable window in the window manager's stacking
//                                  order (_NET_CLIENT_LIST_STACKING)
//   x_helper find ROLE PID         window ids (decimal) with WM_WINDOW_ROLE == ROLE of PID
//   x_helper viewable ID           "1" when mapped and viewable, else "0"
//   x_helper has-focus ID          "1" when the keyboard focus is on window ID or inside it, else "0"
//   x_helper count-shown TITLE PID  how many viewable windows of PID are titled TITLE (_NET_WM_NAME)
//   x_helper popups                how many viewable override-redirect windows (menus, lists) the screen shows
//   x_helper paint-root RRGGBB     fills the root window with that colour (a 24-bit screen); prints "painted"
//   x_helper close ID              asks the window to close (WM_DELETE_WINDOW)
//   x_helper iconify ID            minimizes the window
//   x_helper map-keys TEXT         gives each character of TEXT a keycode of its own that the keyboard
//                                  leaves empty, so xdotool types them without mapping keys anew; "mapped"
//   x_helper grab                  grabs ctrl+shift+space, prints "grabbed", holds until stdin closes
//   x_helper key-taken             "1" when another client grabs the plain Escape key on the root window, else "0"
//   x_helper typist TITLE          shows a window titled TITLE, prints "shown ID", then "key CODE" for each
//                                  key pressed in it, until stdin closes (another program the user types in)
//   x_helper drop ID X Y URI [link]  drags URI (text/uri-list) onto window ID at root X,Y and drops it
//                                  there, as a file manager would over XDND; with "link" it offers URI also
//                                  as a browser offers a dragged link (_NETSCAPE_URL, text/plain); prints
//                                  what the target answered: "accepted ACTION" or "refused", then
//                                  "dropped", "not taken" or "no finish"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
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
    if (XGetWindowProperty(dpy, w, prop, 0, 4096, False, want, &actual, &format, &n, &after, &data) != Success || !data)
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

Atom atom(const char* name) { return XInternAtom(dpy, name, False); }

// The next event for which `want` holds, or nothing within `ms`; selection
// requests for the drag's data are answered meanwhile with `serve`.
template <typename Want, typename Serve>
bool next_event(XEvent& ev, int ms, Want want, Serve serve) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        while (XPending(dpy)) {
            XNextEvent(dpy, &ev);
            if (ev.type == SelectionRequest)
                serve(ev.xselectionrequest);
            else if (want(ev))
                return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
    }
}

// The source side of XDND (version 5) for one URI: enter, positions ending
// at X,Y, then a drop when the target accepts or a leave when it does not.
int drop(Window target, int x, int y, const std::string& uri, bool as_link) {
    const Atom uri_list = atom("text/uri-list");
    const Atom netscape_url = atom("_NETSCAPE_URL");
    const Atom plain = atom("text/plain");
    const Atom selection = atom("XdndSelection");
    Window source = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, source, PropertyChangeMask);
    // A real server time: the target asks for the data with the drop's time,
    // which must not be before the selection became ours.
    XChangeProperty(dpy, source, atom("WM_NAME"), XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev{};
    XWindowEvent(dpy, source, PropertyChangeMask, &ev);
    const Time when = ev.xproperty.time;
    XSetSelectionOwner(dpy, selection, source, when);
    const std::string data = uri + "\r\n";
    // A browser's link: its address, a line break, its title.
    const std::string link = uri + "\n" + uri;
    auto serve = [&](const XSelectionRequestEvent& r) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        reply.xselection.property = None;
        const std::string* offered = r.target == uri_list                  ? &data
                                     : as_link && r.target == netscape_url ? &link
                                     : as_link && r.target == plain        ? &uri
                                                                           : nullptr;
        if (r.selection == selection && offered && r.property != None) {
            XChangeProperty(dpy, r.requestor, r.property, r.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered->data()), static_cast<int>(offered->size()));
            reply.xselection.property = r.property;
        }
        XSendEvent(dpy, r.requestor, False, NoEventMask, &reply);
        XFlush(dpy);
    };
    auto send = [&](const char* type, long l1, long l2, long l3, long l4) {
        XEvent m{};
        m.xclient.type = ClientMessage;
        m.xclient.window = target;
        m.xclient.message_type = atom(type);
        m.xclient.format = 32;
        m.xclient.data.l[0] = static_cast<long>(source);
        m.xclient.data.l[1] = l1;
        m.xclient.data.l[2] = l2;
        m.xclient.data.l[3] = l3;
        m.xclient.data.l[4] = l4;
        XSendEvent(dpy, target, False, NoEventMask, &m);
        XFlush(dpy);
    };
    auto client_message = [&](const char* type) {
        const Atom a = atom(type);
        return [a](const XEvent& e) { return e.type == ClientMessage && e.xclient.message_type == a; };
    };
    send("XdndEnter", 5L << 24, static_cast<long>(uri_list), as_link ? static_cast<long>(netscape_url) : 0,
         as_link ? static_cast<long>(plain) : 0);
    // The pointer moves in over a few steps, as a hand drags: each position
    // waits for the target's status before the next, as XDND asks.
    constexpr int kSteps = 5;
    for (int i = kSteps - 1; i >= 0; --i) {
        const long px = x - i * 8, py = y - i * 8;
        send("XdndPosition", 0, (px << 16) | py, static_cast<long>(when), static_cast<long>(atom("XdndActionCopy")));
        if (!next_event(ev, 10000, client_message("XdndStatus"), serve)) {
            std::cout << "no status" << std::endl;
            return 1;
        }
    }
    if (!(ev.xclient.data.l[1] & 1)) {
        std::cout << "refused" << std::endl;
        send("XdndLeave", 0, 0, 0, 0);
        XSync(dpy, False);
        return 0;
    }
    char* action = ev.xclient.data.l[4] ? XGetAtomName(dpy, static_cast<Atom>(ev.xclient.data.l[4])) : nullptr;
    std::cout << "accepted " << (action ? action : "None") << std::endl;
    if (action) XFree(action);
    send("XdndDrop", 0, static_cast<long>(when), 0, 0);
    const bool finished = next_event(ev, 10000, client_message("XdndFinished"), serve);
    // Version 5 says whether the target took the drop.
    std::cout << (!finished ? "no finish" : (ev.xclient.data.l[1] & 1) ? "dropped" : "not taken") << std::endl;
    // Late requests for the data still get it, while the target reads it.
    next_event(
        ev, 500, [](const XEvent&) { return false; }, serve);
    return 0;
}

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
    if (cmd == "map-keys" && argc >= 3) {
        // Each character of argv[2] (UTF-8) on a keycode of its own that the
        // keyboard leaves empty, so that xdotool types it through a key that
        // is there already: the key it would map anew for each such
        // character a client on a loaded X server can read before the new
        // mapping, and types nothing.
        int low = 0, high = 0;
        XDisplayKeycodes(dpy, &low, &high);
        int per = 0;
        KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(low), high - low + 1, &per);
        int next = high;
        const auto empty = [&](int code) {
            for (int i = 0; i < per; ++i)
                if (map[(code - low) * per + i] != NoSymbol) return false;
            return true;
        };
        for (const unsigned char* at = reinterpret_cast<const unsigned char*>(argv[2]); *at;) {
            unsigned long cp = *at;
            int more = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : cp >= 0xC0 ? 1 : 0;
            cp &= more == 3 ? 0x07 : more == 2 ? 0x0F : more == 1 ? 0x1F : 0x7F;
            for (++at; more > 0 && *at; --more, ++at) cp = (cp << 6) | (*at & 0x3F);
            while (next >= low && !empty(next)) --next;
            if (next < low) return 1;
            std::vector<KeySym> row(static_cast<std::size_t>(per), NoSymbol);
            row[0] = row[1] = cp < 0x100 ? cp : 0x01000000 | cp;
            XChangeKeyboardMapping(dpy, next, per, row.data(), 1);
            map[(next - low) * per] = row[0];
        }
        XFree(map);
        XSync(dpy, False);
        std::cout << "mapped" << std::endl;
        return 0;
    }
    if (cmd == "active-title") {
        long active = cardinal(root, "_NET_ACTIVE_WINDOW");
        if (active <= 0) return 0;
        std::cout << text_property(static_cast<Window>(active), "_NET_WM_NAME", "UTF8_STRING") << "\n";
        return 0;
    }
    if (cmd == "top-title") {
        Atom prop = XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", False);
        Atom actual;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, root, prop, 0, 4096, False, XA_WINDOW, &actual, &format, &n, &after, &data) !=
                Success ||
            !data)
            return 0;
        const Window* list = reinterpret_cast<const Window*>(data);
        // Bottom to top: the last one that is viewable is in front.
        for (unsigned long i = n; i-- > 0;) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(dpy, list[i], &a) || a.map_state != IsViewable) continue;
            std::cout << text_property(list[i], "_NET_WM_NAME", "UTF8_STRING") << "\n";
            break;
        }
        XFree(data);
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
    if (cmd == "has-focus" && argc >= 3) {
        const Window want = std::strtoul(argv[2], nullptr, 10);
        Window w = None;
        int revert = 0;
        XGetInputFocus(dpy, &w, &revert);
        // Up from the focus window to the root: keys typed now reach `want`
        // only when it is on that way.
        while (w != None && w != PointerRoot && w != root && w != want) {
            Window r, parent, *kids = nullptr;
            unsigned n = 0;
            if (!XQueryTree(dpy, w, &r, &parent, &kids, &n)) break;
            if (kids) XFree(kids);
            w = parent;
        }
        std::cout << (w == want ? "1" : "0") << "\n";
        return 0;
    }
    if (cmd == "count-shown" && argc >= 4) {
        std::vector<Window> all;
        walk(root, all);
        long pid = std::atol(argv[3]);
        int shown = 0;
        for (Window w : all) {
            if (cardinal(w, "_NET_WM_PID") != pid) continue;
            if (text_property(w, "_NET_WM_NAME", "UTF8_STRING") != argv[2]) continue;
            XWindowAttributes a{};
            if (XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable) ++shown;
        }
        std::cout << shown << "\n";
        return 0;
    }
    if (cmd == "popups") {
        Window root_back, parent, *kids = nullptr;
        unsigned n = 0;
        int shown = 0;
        if (XQueryTree(dpy, root, &root_back, &parent, &kids, &n)) {
            for (unsigned i = 0; i < n; ++i) {
                XWindowAttributes a{};
                if (XGetWindowAttributes(dpy, kids[i], &a) && a.override_redirect && a.map_state == IsViewable &&
                    a.width > 1 && a.height > 1)
                    ++shown;
            }
            if (kids) XFree(kids);
        }
        std::cout << shown << "\n";
        return 0;
    }
    if (cmd == "paint-root" && argc >= 3) {
        XSetWindowBackground(dpy, root, std::strtoul(argv[2], nullptr, 16));
        XClearWindow(dpy, root);
        XSync(dpy, False);
        std::cout << "painted\n";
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
    if (cmd == "drop" && argc >= 6)
        return drop(std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]), std::atoi(argv[4]), argv[5],
                    argc >= 7 && std::string(argv[6]) == "link");
    if (cmd == "key-taken") {
        // The server refuses a second passive grab of the same key with BadAccess.
        static bool refused = false;
        XSetErrorHandler([](Display*, XErrorEvent* e) {
            if (e->error_code == BadAccess) refused = true;
            return 0;
        });
        const KeyCode code = XKeysymToKeycode(dpy, XK_Escape);
        XGrabKey(dpy, code, 0, root, False, GrabModeAsync, GrabModeAsync);
        XSync(dpy, False);
        if (!refused) XUngrabKey(dpy, code, 0, root);
        XSync(dpy, False);
        std::cout << (refused ? "1" : "0") << std::endl;
        return 0;
    }
    if (cmd == "typist" && argc >= 3) {
        // Another program the user types into: a window of its own that says
        // each key it gets, until stdin closes.
        Window w = XCreateSimpleWindow(dpy, root, 80, 80, 420, 260, 0, 0, 0xffffff);
        Xutf8SetWMProperties(dpy, w, argv[2], argv[2], nullptr, 0, nullptr, nullptr, nullptr);
        XChangeProperty(dpy, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(argv[2]), static_cast<int>(std::strlen(argv[2])));
        XSelectInput(dpy, w, KeyPressMask | StructureNotifyMask);
        XMapWindow(dpy, w);
        XSync(dpy, False);
        std::cout << "shown " << w << std::endl;
        for (;;) {
            pollfd p[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {0, POLLIN, 0}};
            while (XPending(dpy)) {
                XEvent ev;
                XNextEvent(dpy, &ev);
                if (ev.type == KeyPress) std::cout << "key " << ev.xkey.keycode << std::endl;
            }
            poll(p, 2, -1);
            if (p[1].revents) {
                char c;
                if (read(0, &c, 1) <= 0) return 0;
            }
        }
    }
    if (cmd == "grab") {
        KeyCode code = XKeysymToKeycode(dpy, XK_space);
        XGrabKey(dpy, code, ControlMask | ShiftMask, root, False, GrabModeAsync, GrabModeAsync);
        XSync(dpy, False);
        std::cout << "grabbed" << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {}
        return 0;
    }
    return 2;
}
