#include "platform/linux/webkit/front.hpp"
#include "platform/linux/webkit/web_shell_internal.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace varn::platform {
namespace {

// A folder typed in the chooser that is not there: the chooser stays open and
// says so on this line, followed by the path. Nothing is made and nothing
// granted; a new folder is made only with the chooser's own button for it.
constexpr const char* kNoSuchFolder = "这个文件夹不存在，没有新建，也没有授权：";
constexpr const char* kPickAnExistingFolder = "请选择已有的文件夹（新建文件夹请用上方的新建按钮）。";
// The yes / no / cancel question's buttons, as its text names them.
constexpr const char* kYesButton = "是";
constexpr const char* kNoButton = "否";
constexpr const char* kCancelButton = "取消";
// The folder chooser's Open answers with this instead of GTK's accept: the
// chooser's own handling of accept makes a typed folder that does not exist.
constexpr gint kChooseFolderResponse = 1;

class GtkDialogs final : public Dialogs {
public:
    // Dialogs may be asked for from worker threads (task commands); GTK is
    // the main thread's, so each one opens there.
    void choose_folder(const std::string& title, const std::string& start,
                       std::function<void(std::optional<std::string>)> done) override {
        on_main([title, start, done = std::move(done)]() mutable {
            choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, start, std::move(done));
        });
    }
    void choose_program(const std::string& title, std::function<void(std::optional<std::string>)> done) override {
        on_main([title, done = std::move(done)]() mutable {
            choose(GTK_FILE_CHOOSER_ACTION_OPEN, title, "", std::move(done));
        });
    }
    void ask_yes_no_cancel(const std::string& title, const std::string& message,
                           std::function<void(Choice)> done) override {
        on_main([title, message, done = std::move(done)]() mutable { ask(title, message, std::move(done)); });
    }

private:
    static void on_main(std::function<void()> f) { post_to_main(std::move(f)); }
    // Each opens in front of the window that asked, as every question does
    // (front.hpp), and is that window's own.
    static GtkWindow* open_question() {
        GtkWidget* asking = asking_window();
        question_opens(asking);
        return asking ? GTK_WINDOW(asking) : nullptr;
    }

    static void ask(const std::string& title, const std::string& message, std::function<void(Choice)> done) {
        GtkWidget* dialog = gtk_message_dialog_new(open_question(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                   GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        // The buttons read as the question's text names them, in its order
        // and in every locale, so the user can match each to its line. A
        // stray Enter takes the answer that grants nothing.
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), kYesButton, GTK_RESPONSE_YES, kNoButton, GTK_RESPONSE_NO,
                               kCancelButton, GTK_RESPONSE_CANCEL, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL));
        auto* cb = new std::function<void(Choice)>(std::move(done));
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                             auto* f = static_cast<std::function<void(Choice)>*>(data);
                             Choice a = response == GTK_RESPONSE_YES  ? Choice::yes
                                        : response == GTK_RESPONSE_NO ? Choice::no
                                                                      : Choice::cancel;
                             gtk_widget_destroy(GTK_WIDGET(d));
                             question_ends();
                             (*f)(a);
                             delete f;
                         }),
                         cb);
        gtk_widget_show_all(dialog);
    }

    // GTK's own chooser (the one GtkFileChooserNative shows where no portal
    // is used), so that its location entry can be reached.
    static void choose(GtkFileChooserAction action, const std::string& title, const std::string& start,
                       std::function<void(std::optional<std::string>)> done) {
        // For a folder, Open is answered here: GTK's accept would make a
        // typed folder that does not exist (and then it would be granted).
        const bool folder = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        const gint accept = folder ? kChooseFolderResponse : GTK_RESPONSE_ACCEPT;
        GtkWidget* dialog =
            gtk_file_chooser_dialog_new(title.c_str(), open_question(), action, g_dgettext("gtk30", "_Cancel"),
                                        GTK_RESPONSE_CANCEL, g_dgettext("gtk30", "_Open"), accept, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), accept);
        // Left to itself the chooser opens on its recent files, which list no
        // folders; there Open stays greyed and a typed path does nothing.
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        if (start.empty() || !gtk_file_chooser_set_current_folder(chooser, start.c_str()))
            gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
        if (folder) {
            GtkWidget* line = gtk_label_new("");
            gtk_label_set_line_wrap(GTK_LABEL(line), TRUE);
            gtk_label_set_selectable(GTK_LABEL(line), TRUE);
            gtk_widget_set_name(line, "varn-chooser-refusal");
            gtk_file_chooser_set_extra_widget(chooser, line);
            g_object_set_data(G_OBJECT(dialog), "varn-refusal-line", line);
            g_signal_connect(dialog, "current-folder-changed",
                             G_CALLBACK(+[](GtkFileChooser* c, gpointer) { forget_refusal(c); }), nullptr);
            g_signal_connect(dialog, "selection-changed", G_CALLBACK(+[](GtkFileChooser* c, gpointer) {
                                 // A folder picked in the list; typing in the
                                 // location entry changes the selection too.
                                 GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(c));
                                 if (focus && GTK_IS_TREE_VIEW(focus)) forget_refusal(c);
                             }),
                             nullptr);
        }
        g_signal_connect(dialog, "set-focus", G_CALLBACK(keep_typed_path), nullptr);
        auto* cb = new std::function<void(std::optional<std::string>)>(std::move(done));
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                             auto* f = static_cast<std::function<void(std::optional<std::string>)>*>(data);
                             std::optional<std::string> picked;
                             if (response == GTK_RESPONSE_ACCEPT || response == kChooseFolderResponse) {
                                 char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                                 if (path) {
                                     picked = path;
                                     g_free(path);
                                 }
                             }
                             if (response == kChooseFolderResponse && !acceptable_folder(d, picked)) return;
                             gtk_widget_destroy(GTK_WIDGET(d));
                             question_ends();
                             (*f)(std::move(picked));
                             delete f;
                         }),
                         cb);
        gtk_window_present(GTK_WINDOW(dialog));
    }

    // Whether the folder chooser may answer with `picked`; else it stays
    // open, saying why on its line. Nothing typed that the chooser can read
    // yet (a path still being completed) leaves it open as it is.
    static bool acceptable_folder(GtkDialog* d, const std::optional<std::string>& picked) {
        if (!picked) return false;
        // A dangling link counts as missing: following it finds nothing.
        if (g_file_test(picked->c_str(), G_FILE_TEST_EXISTS)) return true;
        auto* line = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(d), "varn-refusal-line"));
        if (line) {
            const std::string text = std::string(kNoSuchFolder) + *picked + "\n" + kPickAnExistingFolder;
            gtk_label_set_text(GTK_LABEL(line), text.c_str());
            gtk_widget_show(line);
            g_object_set_data_full(G_OBJECT(d), "varn-refused-path", g_strdup(picked->c_str()), g_free);
        }
        std::fprintf(stderr, "folder chooser: %s does not exist; nothing made, nothing chosen\n", picked->c_str());
        return false;
    }

    // The refusal line speaks of one typed path that is not there. It goes
    // once the chooser moves to another folder (the user went elsewhere, or
    // made a folder with the chooser's own button, which opens it) or the
    // user picks a folder in its list.
    static void forget_refusal(GtkFileChooser* chooser) {
        auto* refused = static_cast<const char*>(g_object_get_data(G_OBJECT(chooser), "varn-refused-path"));
        auto* line = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(chooser), "varn-refusal-line"));
        if (!refused || !line) return;
        gtk_label_set_text(GTK_LABEL(line), "");
        gtk_widget_hide(line);
        std::fprintf(stderr, "folder chooser: the line about %s is cleared\n", refused);
        g_object_set_data(G_OBJECT(chooser), "varn-refused-path", nullptr);
    }

    // The location entry (made when first used) completes a typed path
    // inline whenever a folder's listing comes in: after "Docs/" it adds the
    // first subfolder, selected, and Enter would choose that one, which the
    // user never typed. Only the list of completions below it stays.
    static void keep_typed_path(GtkWindow*, GtkWidget* focus, gpointer) {
        if (!focus || !GTK_IS_ENTRY(focus) || g_object_get_data(G_OBJECT(focus), "varn-typed-path")) return;
        g_object_set_data(G_OBJECT(focus), "varn-typed-path", GINT_TO_POINTER(1));
        if (GtkEntryCompletion* completion = gtk_entry_get_completion(GTK_ENTRY(focus))) {
            g_signal_connect(completion, "insert-prefix",
                             G_CALLBACK(+[](GtkEntryCompletion*, gchar*, gpointer) -> gboolean { return TRUE; }),
                             nullptr);
        }
    }
};

// The page's alert, confirm, prompt and leave-page question, as a dialog of
// the page's window that opens in front (WebKit's own is drawn inside the
// view, and stays under whatever covers the window). WebKit waits for the
// answer until the dialog is closed.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* script, gpointer) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    question_opens(parent ? top : nullptr);
    const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, alert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
        webkit_script_dialog_get_message(script));
    gtk_window_set_title(GTK_WINDOW(dialog), parent ? gtk_window_get_title(parent) : "");
    gtk_window_set_role(GTK_WINDOW(dialog), "page-dialog");
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    GtkWidget* entry = nullptr;
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(script));
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry);
        gtk_widget_show(entry);
    }
    struct Asked {
        WebKitScriptDialog* script;
        GtkWidget* entry;
    };
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
                         const bool ok = response == GTK_RESPONSE_OK;
                         switch (webkit_script_dialog_get_dialog_type(asked->script)) {
                             case WEBKIT_SCRIPT_DIALOG_CONFIRM:
                             case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                                 webkit_script_dialog_confirm_set_confirmed(asked->script, ok);
                                 break;
                             case WEBKIT_SCRIPT_DIALOG_PROMPT:
                                 // Cancelled: the page's prompt answers null.
                                 if (ok)
                                     webkit_script_dialog_prompt_set_text(asked->script,
                                                                          gtk_entry_get_text(GTK_ENTRY(asked->entry)));
                                 break;
                             default:
                                 break;
                         }
                         webkit_script_dialog_close(asked->script);
                         webkit_script_dialog_unref(asked->script);
                         gtk_widget_destroy(GTK_WIDGET(d));
                         question_ends();
                     }),
                     (new Asked{webkit_script_dialog_ref(script), entry}));
    gtk_window_present(GTK_WINDOW(dialog));
    return TRUE;
}

// A page's file input asks with the system's chooser, as WebKit would, but
// in front like every question.
gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    question_opens(parent ? top : nullptr);
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, webkit_file_chooser_request_get_select_multiple(request));
    if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) {
        gtk_file_chooser_add_filter(fc, filter);
        gtk_file_chooser_set_filter(fc, filter);
    }
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         auto* asked = static_cast<WebKitFileChooserRequest*>(data);
                         GSList* names = response == GTK_RESPONSE_ACCEPT
                                             ? gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog))
                                             : nullptr;
                         if (names) {
                             std::vector<const gchar*> list;
                             for (GSList* it = names; it; it = it->next) list.push_back(static_cast<gchar*>(it->data));
                             list.push_back(nullptr);
                             webkit_file_chooser_request_select_files(asked, list.data());
                             g_slist_free_full(names, g_free);
                         } else {
                             webkit_file_chooser_request_cancel(asked);
                         }
                         g_object_unref(asked);
                         g_object_unref(dialog);
                         question_ends();
                     }),
                     g_object_ref(request));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return TRUE;
}

}  // namespace

void ask_page_dialogs_in_front(WebKitWebView* view) {
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), nullptr);
}

std::unique_ptr<Dialogs> make_gtk_dialogs() { return std::make_unique<GtkDialogs>(); }

}  // namespace varn::platform
