#include "platform/linux/webkit/web_guards.hpp"

#include "platform/linux/webkit/front.hpp"
#include "platform/linux/webkit/web_shell_internal.hpp"

#include "framework/page_guards.hpp"
#include "util/text.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace varn::platform {
namespace {

namespace fs = std::filesystem;

std::string& trusted_origin() { return web_layer().trusted_origin; }

// The response addresses whose download the top document's response stage
// admitted, per web view, until their download asks for a destination.
constexpr const char* kAdmittedKey = "varn-admitted-downloads";

// The label of a web view's window, for what the drop guard says.
constexpr const char* kDropLabelKey = "varn-window-label";

std::set<std::string>& admitted_downloads(WebKitWebView* view) {
    auto* set = static_cast<std::set<std::string>*>(g_object_get_data(G_OBJECT(view), kAdmittedKey));
    if (!set) {
        set = new std::set<std::string>;
        g_object_set_data_full(G_OBJECT(view), kAdmittedKey, set,
                               [](gpointer p) { delete static_cast<std::set<std::string>*>(p); });
    }
    return *set;
}

// Folders 0700 and files 0600 below `root`, what an earlier run (or an older
// version) left there included. Links are left alone: nothing but this user
// can create them inside folders that are already private.
void make_private(const char* root) {
    if (!root || !*root) return;
    if (g_mkdir_with_parents(root, 0700) != 0) {
        std::fprintf(stderr, "cannot create the web data folder %s\n", root);
        return;
    }
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace, ec);
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code item;
        fs::file_status st = it->symlink_status(item);
        if (item) continue;
        if (fs::is_directory(st))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::replace, item);
        else if (fs::is_regular_file(st))
            fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                            item);
    }
}

// What the person at the screen is told about downloads that did not go
// ahead. The page cannot be trusted to say it (it may be the one that
// started them), so it is a window of the program's own: above every
// window, Zorlet included, never taking the keyboard from the window or
// dialog the user is in, and one for all notices, so that a burst adds lines
// to it rather than windows.
class DownloadNotice {
public:
    explicit DownloadNotice(WebLayerState::DownloadNotice& state) : s_(state) {}

    void hold(bool held) {
        if (held == s_.held) return;
        s_.held = held;
        if (!s_.dialog) return;
        if (held) {
            gtk_widget_hide(s_.dialog);
        } else {
            gtk_widget_show(s_.dialog);
            if (GdkWindow* gdk = gtk_widget_get_window(s_.dialog)) gdk_window_raise(gdk);
        }
    }

    void tell(WebKitWebView* view, const std::string& line) {
        std::fprintf(stderr, "download notice: %s\n", line.c_str());
        auto& lines = s_.lines;
        auto same = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == line; });
        if (same != lines.end()) {
            ++same->second;
        } else {
            lines.emplace_back(line, 1);
            if (lines.size() > kLines) lines.erase(lines.begin());
        }
        GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
        GtkWindow* parent = top && GTK_IS_WINDOW(top) && gtk_widget_get_visible(top) ? GTK_WINDOW(top) : nullptr;
        if (!s_.dialog) {
            s_.dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_CLOSE, "%s", kDownloadNoticeHeading);
            GtkWindow* window = GTK_WINDOW(s_.dialog);
            gtk_window_set_title(window, kDownloadNoticeTitle);
            gtk_window_set_role(window, "download-notice");
            gtk_window_set_keep_above(window, TRUE);
            gtk_window_set_focus_on_map(window, FALSE);
            g_signal_connect(s_.dialog, "response",
                             G_CALLBACK(+[](GtkDialog* d, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }),
                             nullptr);
            g_signal_connect(s_.dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                                 auto& state = web_layer().download_notice;
                                 state.dialog = nullptr;
                                 state.lines.clear();
                             }),
                             nullptr);
        } else if (parent) {
            gtk_window_set_transient_for(GTK_WINDOW(s_.dialog), parent);
        }
        std::string text;
        for (const auto& [l, times] : lines) {
            if (!text.empty()) text += "\n";
            text += l;
            if (times > 1) text += "（" + std::to_string(times) + " 次）";
        }
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(s_.dialog), "%s", text.c_str());
        if (s_.held) return;
        gtk_widget_show(s_.dialog);
        // Back above whatever came up since, without the focus.
        if (GdkWindow* gdk = gtk_widget_get_window(s_.dialog)) gdk_window_raise(gdk);
    }

private:
    static constexpr std::size_t kLines = 8;
    WebLayerState::DownloadNotice& s_;
};

DownloadNotice download_notice() { return DownloadNotice(web_layer().download_notice); }

void tell_user(WebKitWebView* view, const std::string& line) { download_notice().tell(view, line); }

}  // namespace

void hold_download_notices(bool held) { download_notice().hold(held); }

namespace {

const char* request_uri(WebKitDownload* download) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

// A frame's attachment, or one of another origin.
void refuse_response(WebKitWebView* view, const char* uri) {
    std::fprintf(stderr, "download of %s refused: only the service's own page may start one\n", uri ? uri : "");
    tell_user(view, kRefusedNotServicePage);
}

void refuse_download(WebKitDownload* download, const char* why, const std::string& notice) {
    std::fprintf(stderr, "download of %s refused: %s\n", request_uri(download), why);
    tell_user(webkit_download_get_web_view(download), notice);
    webkit_download_cancel(download);
}

// At most one save dialog is open at a time, across all windows: a page that
// starts a burst of downloads gets one question, not a stack of them that
// comes back one by one as each is dismissed.
bool& save_dialog_open() { return web_layer().save_dialog_open; }

constexpr const char* kLimitKey = "varn-download-limit";

framework::RateLimit& download_limit(WebKitWebView* view) {
    auto* limit = static_cast<framework::RateLimit*>(g_object_get_data(G_OBJECT(view), kLimitKey));
    if (!limit) {
        limit = new framework::RateLimit(kDownloadsPerMinute, std::chrono::minutes(1));
        g_object_set_data_full(G_OBJECT(view), kLimitKey, limit,
                               [](gpointer p) { delete static_cast<framework::RateLimit*>(p); });
    }
    return *limit;
}

// A save dialog's question: the download it holds.
struct SaveQuestion {
    SaveQuestion(WebKitWebView* v, WebKitDownload* d, GtkWidget* asking)
        : view(WEBKIT_WEB_VIEW(g_object_ref(v))), download(WEBKIT_DOWNLOAD(g_object_ref(d))), question(asking) {}
    ~SaveQuestion() {
        g_object_unref(download);
        g_object_unref(view);
    }
    SaveQuestion(const SaveQuestion&) = delete;
    SaveQuestion& operator=(const SaveQuestion&) = delete;
    WebKitWebView* view;
    WebKitDownload* download;
    Question question;
};

void on_destination_chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<SaveQuestion> question(static_cast<SaveQuestion*>(data));
    save_dialog_open() = false;
    char* uri = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog)) : nullptr;
    if (uri) {
        // The chooser has already asked before replacing an existing file.
        webkit_download_set_allow_overwrite(question->download, TRUE);
        webkit_download_set_destination(question->download, uri);
    } else {
        webkit_download_cancel(question->download);
    }
    g_free(uri);
    // Ended while the chooser's window is still there to count as ours.
    question.reset();
    g_object_unref(dialog);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    const char* requested = request_uri(download);
    WebKitURIResponse* response = webkit_download_get_response(download);
    const char* answered = response ? webkit_uri_response_get_uri(response) : nullptr;
    // Admitted at the response stage (the top document's attachment), or a
    // download link whose address is the trusted origin's own: the download
    // attribute only counts for addresses of the document's own origin, so
    // a frame of another origin cannot start one in the service's name.
    bool admitted = view && answered && admitted_downloads(view).erase(answered) > 0;
    if (!admitted && view) admitted = framework::may_offer_download(requested, trusted_origin());
    if (!admitted) {
        refuse_download(download, "only the service's own page may start one", kRefusedNotServicePage);
        return TRUE;
    }
    // What is saved is this reply: it must be the service's own, whatever
    // redirects led to it.
    if (!answered || !framework::may_offer_download(answered, trusted_origin())) {
        refuse_download(download, "its reply does not come from the service", kRefusedNotFromService);
        return TRUE;
    }
    if (save_dialog_open()) {
        refuse_download(download, "a save dialog is already open", kRefusedDialogOpen);
        return TRUE;
    }
    if (!download_limit(view).admit()) {
        const std::string why =
            "more than " + std::to_string(kDownloadsPerMinute) + " downloads from this page in a minute";
        refuse_download(download, why.c_str(), kRefusedTooMany);
        return TRUE;
    }
    // The download is held, its reply unread, while the user decides: what
    // is saved is exactly what was offered, fetched once. It keeps one of
    // the few connections the network session opens to the service, and
    // only one dialog waits at a time, so the pages' requests go on over
    // the others.
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    // The dialog comes to the front: the windows that stay above all others
    // step aside until it is answered, and its window comes forward.
    auto question = std::make_unique<SaveQuestion>(view, download, parent ? top : nullptr);
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(kSaveDownloadTitle, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    gtk_file_chooser_set_current_folder(fc, folder ? folder : g_get_home_dir());
    gtk_file_chooser_set_current_name(fc, framework::proposed_file_name(suggested ? suggested : "").c_str());
    // Nothing is written until the user has chosen.
    save_dialog_open() = true;
    g_signal_connect(chooser, "response", G_CALLBACK(on_destination_chosen), question.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return TRUE;
}

// How much of an address's last part a notice shows.
constexpr std::size_t kNameShown = 60;

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
    if (error && g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
    const std::string why = error ? error->message : "";
    std::fprintf(stderr, "download of %s failed: %s\n", request_uri(download), why.c_str());
    std::string name;
    if (const char* destination = webkit_download_get_destination(download)) {
        char* file = g_filename_from_uri(destination, nullptr, nullptr);
        char* base = file ? g_filename_display_basename(file) : nullptr;
        if (base) name = base;
        g_free(base);
        g_free(file);
    }
    if (name.empty()) {
        // Not asked for yet: the last part of the address's path, briefly,
        // as the page wrote it.
        std::string_view uri = request_uri(download);
        uri = uri.substr(0, uri.find_first_of("?#"));
        if (auto slash = uri.rfind('/'); slash != std::string_view::npos) uri.remove_prefix(slash + 1);
        name = framework::proposed_file_name(uri.substr(0, kNameShown));
    }
    tell_user(webkit_download_get_web_view(download), util::fill_text(kDownloadFailed, {name, why}));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
}

// The data of a drop, as WebKit receives it for each kind it asks for. A drop
// that no page under the pointer takes, WebKit turns into a load of its
// address in the top document, and a javascript: address into a script run
// there, with the page's interface, without any navigation decision: a frame
// of another origin that offers one in its drag, or another program over
// XDND, would act as the service's page. So WebKit is given no address but
// a file's (which every window's navigation rule refuses to show, and which
// a page's drop zone or file field still gets as a file); the text of a
// drop reaches a page that takes it as it was.
void on_drop_data(GtkWidget* view, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint info,
                  guint time, gpointer) {
    static const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    // The link of a drag from a browser: its address, a line break, its title.
    static const GdkAtom link = gdk_atom_intern_static_string("_NETSCAPE_URL");
    const GdkAtom target = gtk_selection_data_get_target(data);
    const gint length = gtk_selection_data_get_length(data);
    if ((target != uri_list && target != link) || length <= 0) return;
    const std::string_view given(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                                 static_cast<std::size_t>(length));
    const std::string kept = target == uri_list ? framework::dropped_file_addresses(given) : std::string();
    if (kept == given) return;
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kDropLabelKey));
    std::fprintf(stderr, "window %s: a drop's addresses left out (only files are dropped)\n", label ? label : "?");
    // The data stays GTK's, which frees it after this signal: this signal
    // ends here, and WebKit (which takes the signal after everyone) gets a
    // copy with what it may have, in a signal of its own.
    GtkSelectionData* copy = gtk_selection_data_copy(data);
    gtk_selection_data_set(copy, gtk_selection_data_get_data_type(data), 8,
                           reinterpret_cast<const guchar*>(kept.data()), static_cast<gint>(kept.size()));
    g_signal_stop_emission_by_name(view, "drag-data-received");
    g_signal_emit_by_name(view, "drag-data-received", context, x, y, copy, info, time);
    gtk_selection_data_free(copy);
}

// What the context menu of a page may offer: what acts on the page's own
// content and the clipboard. Every item that opens, loads, reloads, goes
// through the history or downloads (on a frame's link, image or page too:
// WebKit would load a link of a frame, javascript: included, in the frame
// it names, the top one too) is taken out, and so is any kind this list
// does not know.
bool kept_in_context_menu(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
        case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
        case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
        case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
        case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS:
        case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP:
        case WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN:
        case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY:
        case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE:
        case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE:
            return true;
        default:
            return false;
    }
}

// Takes out what the menu may not offer, and the separators left with
// nothing between them.
void prune_context_menu(WebKitContextMenu* menu) {
    bool after_item = false;
    for (guint i = 0; i < webkit_context_menu_get_n_items(menu);) {
        WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
        const bool separator = webkit_context_menu_item_is_separator(item);
        WebKitContextMenu* submenu = separator ? nullptr : webkit_context_menu_item_get_submenu(item);
        if (submenu) prune_context_menu(submenu);
        const bool keep = separator ? after_item
                                    : kept_in_context_menu(webkit_context_menu_item_get_stock_action(item)) &&
                                          (!submenu || webkit_context_menu_get_n_items(submenu) > 0);
        if (!keep) {
            webkit_context_menu_remove(menu, item);
            continue;
        }
        after_item = !separator;
        ++i;
    }
    const guint n = webkit_context_menu_get_n_items(menu);
    if (n > 0 && webkit_context_menu_item_is_separator(webkit_context_menu_get_item_at_position(menu, n - 1)))
        webkit_context_menu_remove(menu, webkit_context_menu_get_item_at_position(menu, n - 1));
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    prune_context_menu(menu);
    // Nothing left: no menu at all.
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

}  // namespace

const char* refused_top_load(WebKitResponsePolicyDecision* decision, std::string_view shown_url,
                             std::string_view held_origin, std::string_view program_url) {
    if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return nullptr;
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
    const std::string_view uri =
        request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
    const char* got_referer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    const char* got_site = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Site") : nullptr;
    const std::string_view referer = got_referer ? got_referer : "", site = got_site ? got_site : "";
    if (!framework::top_load_from_shown_origin(shown_url, uri, referer, site))
        return "a document of another origin started it";
    if (framework::dropped_link_of_another_origin(uri, referer, site, held_origin, program_url))
        return "no page of the window's origin started it (a dropped link)";
    return nullptr;
}

bool left_error_document(const char* failed_uri, const GError* error) {
    // WebKit reports the refused redirect with its "blocked" policy error,
    // under the redirect's target.
    if (!failed_uri || !error ||
        !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT))
        return false;
    const char* scheme = g_uri_peek_scheme(failed_uri);  // interned, lower case
    return scheme && (std::string_view(scheme) == "about" || std::string_view(scheme) == "data");
}

PrivateFileMask::PrivateFileMask() : old_(::umask(077)) {}
PrivateFileMask::~PrivateFileMask() { ::umask(static_cast<mode_t>(old_)); }

void guard_web_context(WebKitWebContext* context, std::string origin) {
    trusted_origin() = std::move(origin);
    WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // Every kind of web data lives below these two (the first is WebKit's
    // base data folder, the second its base cache folder).
    make_private(webkit_website_data_manager_get_hsts_cache_directory(manager));
    make_private(webkit_website_data_manager_get_disk_cache_directory(manager));
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

void guard_web_view(WebKitWebView* view, const std::string& label) {
    g_object_set_data_full(G_OBJECT(view), kDropLabelKey, g_strdup(label.c_str()), g_free);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drop_data), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), "ServiceWorkers") == 0)
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

bool decide_response(WebKitWebView* view, WebKitResponsePolicyDecision* decision) {
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
    const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    bool attachment = disposition && framework::is_attachment(disposition);
    if (!attachment && webkit_response_policy_decision_is_mime_type_supported(decision)) return false;
    const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
    if (!attachment) {
        // Something the view cannot show: in a frame it is refused like an
        // attachment; the top document's navigation keeps WebKit's handling.
        if (webkit_response_policy_decision_is_main_frame_main_resource(decision)) return false;
        refuse_response(view, uri);
        webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
        return true;
    }
    if (webkit_response_policy_decision_is_main_frame_main_resource(decision) && uri &&
        framework::may_offer_download(uri, trusted_origin())) {
        admitted_downloads(view).insert(uri);
        webkit_policy_decision_download(WEBKIT_POLICY_DECISION(decision));
        return true;
    }
    refuse_response(view, uri);
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return true;
}

}  // namespace varn::platform
