/*
 * Owns the desktop CLIPBOARD selection for callers on any thread: own_clipboard_png posts
 * set_on_main_thread to the GTK main context and waits on a promise for its result, retrying after
 * a pause when GTK refuses ownership. The offered PNG is a heap copy handed to GTK, served by
 * give_png on each request and deleted by drop_png when the offer ends.
 */
#include "platform/linux/clipboard/clipboard.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <thread>

namespace varn::platform {
namespace {

constexpr const char* kPngTarget = "image/png";

void give_png(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
    const auto* png = static_cast<const std::string*>(data);
    gtk_selection_data_set(selection, gdk_atom_intern_static_string(kPngTarget), 8,
                           reinterpret_cast<const guchar*>(png->data()), static_cast<gint>(png->size()));
}

void drop_png(GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }

struct Request {
    std::string png;
    std::promise<bool> done;
};

gboolean set_on_main_thread(gpointer data) {
    auto* req = static_cast<Request*>(data);
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    const GtkTargetEntry targets[] = {{const_cast<gchar*>(kPngTarget), 0, 0}};
    // On failure this copy is deleted here; on success drop_png frees it.
    auto* owned = new std::string(req->png);
    const bool ok = gtk_clipboard_set_with_data(cb, targets, 1, give_png, drop_png, owned);
    if (!ok)
        delete owned;
    else
        gtk_clipboard_set_can_store(cb, targets, 1);
    req->done.set_value(ok);
    return G_SOURCE_REMOVE;
}

}  // namespace

std::expected<void, std::string> own_clipboard_png(std::string png, int tries, int pause_ms) {
    if (!gdk_display_get_default()) return std::unexpected(kNoDisplay);
    for (int i = 0; i < tries; ++i) {
        // A fresh promise each try; answer.get() blocks until the main thread sets it, so &req
        // outlives the callback.
        Request req{png, {}};
        auto answer = req.done.get_future();
        // Runs at once when this is the GTK main thread, else waits for it.
        g_main_context_invoke(nullptr, set_on_main_thread, &req);
        if (answer.get()) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return std::unexpected("the clipboard is busy");
}

}  // namespace varn::platform
