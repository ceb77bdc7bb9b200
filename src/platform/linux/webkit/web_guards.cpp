#include "platform/linux/webkit/web_guards.hpp"

#include "framework/page_guards.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace varn::platform {
namespace {

namespace fs = std::filesystem;

// Set once by guard_web_context, read on the main thread only.
std::string& trusted_origin() {
    static std::string origin;
    return origin;
}

// The response addresses whose download the top document's response stage
// admitted, per web view, until their download asks for a destination.
constexpr const char* kAdmittedKey = "varn-admitted-downloads";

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

void report_refused_download(const char* uri) {
    std::fprintf(stderr, "download of %s refused: only the service's own page may start one\n", uri ? uri : "");
}

// At most one save dialog is open at a time, across all windows: a page that
// starts a burst of downloads gets one question, not a stack of them that
// comes back one by one as each is dismissed.
bool& save_dialog_open() {
    static bool open = false;
    return open;
}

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

// On a download fetched again once the user has chosen: its destination.
constexpr const char* kChosenKey = "varn-chosen-destination";

// A save dialog's question: the download it holds, or the address to fetch
// again once the user has chosen.
struct SaveQuestion {
    WebKitWebView* view = nullptr;   // referenced
    WebKitDownload* held = nullptr;  // referenced, or none
    std::string fetch_again;
};

void on_destination_chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<SaveQuestion> question(static_cast<SaveQuestion*>(data));
    save_dialog_open() = false;
    char* uri = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog)) : nullptr;
    if (question->held) {
        if (uri) {
            // The chooser has already asked before replacing an existing file.
            webkit_download_set_allow_overwrite(question->held, TRUE);
            webkit_download_set_destination(question->held, uri);
        } else {
            webkit_download_cancel(question->held);
        }
        g_object_unref(question->held);
    } else if (uri) {
        WebKitDownload* again = webkit_web_view_download_uri(question->view, question->fetch_again.c_str());
        if (again) {
            // Its destination is asked for once its answer arrives, never
            // before this returns.
            g_object_set_data_full(G_OBJECT(again), kChosenKey, g_strdup(uri), g_free);
            g_object_unref(again);
        }
    }
    g_free(uri);
    if (question->view) g_object_unref(question->view);
    g_object_unref(dialog);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    if (const auto* chosen = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kChosenKey))) {
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, chosen);
        return TRUE;
    }
    WebKitWebView* view = webkit_download_get_web_view(download);
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* requested = request ? webkit_uri_request_get_uri(request) : nullptr;
    WebKitURIResponse* response = webkit_download_get_response(download);
    const char* answered = response ? webkit_uri_response_get_uri(response) : nullptr;
    // Admitted at the response stage (the top document's attachment), or a
    // download link whose address is the trusted origin's own: the download
    // attribute only counts for addresses of the document's own origin, so
    // a frame of another origin cannot start one in the service's name.
    bool admitted = view && answered && admitted_downloads(view).erase(answered) > 0;
    if (!admitted && view && requested) admitted = framework::may_offer_download(requested, trusted_origin());
    if (!admitted) {
        report_refused_download(requested);
        webkit_download_cancel(download);
        return TRUE;
    }
    if (save_dialog_open()) {
        std::fprintf(stderr, "download of %s refused: a save dialog is already open\n", requested ? requested : "");
        webkit_download_cancel(download);
        return TRUE;
    }
    if (!download_limit(view).admit()) {
        std::fprintf(stderr, "download of %s refused: more than %zu downloads from this page in a minute\n",
                     requested ? requested : "", kDownloadsPerMinute);
        webkit_download_cancel(download);
        return TRUE;
    }
    auto question = std::make_unique<SaveQuestion>();
    question->view = WEBKIT_WEB_VIEW(g_object_ref(view));
    const char* method = request ? webkit_uri_request_get_http_method(request) : nullptr;
    if (requested && framework::may_fetch_download_again(requested, method ? method : "")) {
        // Dropped while the user decides: a held transfer keeps one of the
        // few connections the network session opens to a host, and a few of
        // them held stop the service's own requests. Asked for again once
        // the user has chosen.
        question->fetch_again = requested;
        webkit_download_cancel(download);
    } else {
        question->held = WEBKIT_DOWNLOAD(g_object_ref(download));
    }
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(kSaveDownloadTitle, top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    gtk_file_chooser_set_current_folder(fc, folder ? folder : g_get_home_dir());
    gtk_file_chooser_set_current_name(fc, framework::proposed_file_name(suggested ? suggested : "").c_str());
    // Nothing is written until the user has chosen: a held download waits
    // for its destination, a dropped one is fetched again.
    save_dialog_open() = true;
    g_signal_connect(chooser, "response", G_CALLBACK(on_destination_chosen), question.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
    if (error && g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
    WebKitURIRequest* request = webkit_download_get_request(download);
    std::fprintf(stderr, "download of %s failed: %s\n", request ? webkit_uri_request_get_uri(request) : "",
                 error ? error->message : "");
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
}

}  // namespace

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

void guard_web_view(WebKitWebView* view) {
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
        report_refused_download(uri);
        webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
        return true;
    }
    if (webkit_response_policy_decision_is_main_frame_main_resource(decision) && uri &&
        framework::may_offer_download(uri, trusted_origin())) {
        admitted_downloads(view).insert(uri);
        webkit_policy_decision_download(WEBKIT_POLICY_DECISION(decision));
        return true;
    }
    report_refused_download(uri);
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return true;
}

}  // namespace varn::platform
