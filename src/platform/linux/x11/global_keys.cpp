/*
 * Registers system-wide X11 key grabs on the root window for a list of key combinations and
 * reports matching presses and releases by combo index. grab first rejects non-X11 sessions. It
 * then turns each combo into a keycode and modifier mask, and grabs it once for each
 * CapsLock/NumLock variant inside an X error trap. Only after every combo succeeds does it install
 * a GDK filter on the root window, which matches incoming key events against Impl::wanted. The
 * destructor removes that filter and releases every recorded grab.
 */
#include "platform/linux/x11/global_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>

namespace varn::platform {
namespace {

constexpr std::string_view kWaylandText =
    "global shortcuts need an X11 session; this is a Wayland session, which has no global key grabs";

// Matches the named keys first. Then any name of two or more characters starting with "f" is
// upper-cased to "F..." (so "f5" gives F5), while a lone "f" stays the letter. Everything else
// goes to XStringToKeysym unchanged, and an unknown name comes back as NoSymbol.
KeySym keysym_for(const std::string& key) {
    static const std::pair<const char*, KeySym> named[] = {
        {"space", XK_space},       {"enter", XK_Return},        {"tab", XK_Tab},
        {"escape", XK_Escape},     {"backspace", XK_BackSpace}, {"delete", XK_Delete},
        {"insert", XK_Insert},     {"home", XK_Home},           {"end", XK_End},
        {"pageup", XK_Page_Up},    {"pagedown", XK_Page_Down},  {"up", XK_Up},
        {"down", XK_Down},         {"left", XK_Left},           {"right", XK_Right},
        {"printscreen", XK_Print},
    };
    for (const auto& [name, sym] : named)
        if (key == name) return sym;
    if (key.size() >= 2 && key[0] == 'f') return XStringToKeysym(("F" + key.substr(1)).c_str());
    return XStringToKeysym(key.c_str());
}

// Scans all eight modifier rows for the Num_Lock keycode and returns that row's bit, or 0 when
// there is no map or no Num_Lock key. If Num_Lock sits under several modifiers, the last one
// scanned wins.
unsigned numlock_mask(Display* display) {
    unsigned mask = 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    KeyCode numlock = XKeysymToKeycode(display, XK_Num_Lock);
    if (map && numlock) {
        for (int m = 0; m < 8; ++m)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (map->modifiermap[m * map->max_keypermod + k] == numlock) mask = 1u << m;
    }
    if (map) XFreeModifiermap(map);
    return mask;
}

}  // namespace

struct GlobalKeys::Impl {
    GdkDisplay* gdk_display = nullptr;
    Display* display = nullptr;
    Window root = 0;
    GdkWindow* gdk_root = nullptr;
    // Stripped from event state before matching, so lock keys never change which combo a press
    // matches.
    unsigned ignored = 0;  // NumLock | CapsLock
    struct Grab {
        KeyCode code;
        unsigned mods;
    };
    // Every (keycode, modifiers) pair passed to XGrabKey, lock variants included; ungrab_all
    // releases exactly these.
    std::vector<Grab> grabs;
    // One entry per combo, in input order, holding modifiers without lock bits; the filter reports
    // the position found here as the index.
    std::vector<std::pair<KeyCode, unsigned>> wanted;  // per combo
    std::function<void(std::size_t, bool)> on_key;
    // Set only after the filter is added, so the destructor removes only a filter that exists.
    bool filtering = false;

    void ungrab_all() {
        for (const auto& g : grabs) XUngrabKey(display, g.code, g.mods, root);
        grabs.clear();
        // Flushes the ungrab requests to the server before returning.
        XSync(display, False);
    }

    static GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto* ev = static_cast<XEvent*>(raw);
        if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
        // Drops lock bits and keeps only Shift, Control, Mod1 and Mod4; for example, state
        // Control|LockMask|NumLock reduces to ControlMask and matches a plain Ctrl combo.
        unsigned state = ev->xkey.state & ~self->ignored & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
        for (std::size_t i = 0; i < self->wanted.size(); ++i) {
            if (self->wanted[i].first == ev->xkey.keycode && self->wanted[i].second == state) {
                if (self->on_key) self->on_key(i, ev->type == KeyPress);
                // A matched event is removed so GTK does not also deliver it, and only the first
                // matching combo is reported.
                return GDK_FILTER_REMOVE;
            }
        }
        return GDK_FILTER_CONTINUE;
    }
};

GlobalKeys::GlobalKeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GlobalKeys::~GlobalKeys() {
    if (!impl_) return;
    if (impl_->filtering) gdk_window_remove_filter(impl_->gdk_root, Impl::filter, impl_.get());
    impl_->ungrab_all();
}

std::expected<std::unique_ptr<GlobalKeys>, std::string> GlobalKeys::grab(
    const std::vector<KeyCombo>& combos, std::function<void(std::size_t, bool)> on_key) {
    // Under Wayland (XWayland included) a grab sees only the keys typed into
    // X windows, so the shortcuts would seem to work and then not.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    GdkDisplay* gdk_display = gdk_display_get_default();
    // A non-empty WAYLAND_DISPLAY, a missing default display and a non-X11 display all return the
    // same Wayland message.
    if ((wayland && *wayland) || !gdk_display || !GDK_IS_X11_DISPLAY(gdk_display))
        return std::unexpected(std::string(kWaylandText));
    auto impl = std::make_unique<Impl>();
    impl->gdk_display = gdk_display;
    impl->display = GDK_DISPLAY_XDISPLAY(gdk_display);
    impl->root = DefaultRootWindow(impl->display);
    impl->gdk_root = gdk_get_default_root_window();
    impl->on_key = std::move(on_key);
    unsigned numlock = numlock_mask(impl->display);
    impl->ignored = numlock | LockMask;
    // With NumLock bound to no modifier, the two variants using it would repeat 0 and LockMask, so
    // the loop below skips them.
    const unsigned variants[] = {0u, LockMask, numlock, numlock | LockMask};

    for (const auto& combo : combos) {
        KeySym sym = keysym_for(combo.key);
        // Both NoSymbol and a keysym absent from the current keymap end up as code 0.
        KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(impl->display, sym);
        if (!code) {
            // Releases the grabs of earlier combos so a failure leaves nothing grabbed.
            impl->ungrab_all();
            return std::unexpected("no key on this keyboard for shortcut " + combo.text);
        }
        unsigned mods = (combo.ctrl ? ControlMask : 0u) | (combo.shift ? ShiftMask : 0u) | (combo.alt ? Mod1Mask : 0u) |
                        (combo.super ? Mod4Mask : 0u);
        // Pushed before grabbing so its position equals the combo's index even on later failure
        // paths.
        impl->wanted.emplace_back(code, mods);
        // XGrabKey reports conflicts such as BadAccess asynchronously; the trap plus XSync
        // collects them here instead of the default error handler.
        gdk_x11_display_error_trap_push(gdk_display);
        std::vector<Impl::Grab> these;
        for (unsigned v : variants) {
            if (v == numlock && numlock == 0) continue;
            if (v == (numlock | LockMask) && numlock == 0) continue;
            XGrabKey(impl->display, code, mods | v, impl->root, False, GrabModeAsync, GrabModeAsync);
            these.push_back({code, mods | v});
        }
        XSync(impl->display, False);
        int error = gdk_x11_display_error_trap_pop(gdk_display);
        // Recorded even on error so ungrab_all also covers the variants of this combo that were
        // granted.
        impl->grabs.insert(impl->grabs.end(), these.begin(), these.end());
        if (error) {
            impl->ungrab_all();
            // Zero-filled and passed one byte short so the error text always stays terminated.
            char text[128] = {0};
            XGetErrorText(impl->display, error, text, sizeof text - 1);
            return std::unexpected("failed to register shortcut " + combo.text + ": " + text +
                                   " (another program holds it)");
        }
    }
    // Passing impl.get() is sound because moving the unique_ptr into GlobalKeys keeps the Impl at
    // the same address.
    gdk_window_add_filter(impl->gdk_root, Impl::filter, impl.get());
    impl->filtering = true;
    // Uses new because the constructor is private and make_unique cannot reach it.
    return std::unique_ptr<GlobalKeys>(new GlobalKeys(std::move(impl)));
}

}  // namespace varn::platform
