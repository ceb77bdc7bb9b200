#include "platform/linux/webkit/front.hpp"
#include "platform/linux/webkit/web_shell_internal.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>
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
// Marks the program's dialogs that a question of its own holds open: at
// the end they are answered as cancelled.
constexpr const char* kOpenQuestionKey = "varn-open-question";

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
    // (front.hpp), and is that window's own; it ends with its answer.
    template <typename Answer>
    struct Asked {
        GtkWindow* parent;
        std::function<void(Answer)> done;
        Question question;
        explicit Asked(GtkWidget* asking, std::function<void(Answer)> f)
            : parent(asking ? GTK_WINDOW(asking) : nullptr), done(std::move(f)), question(asking) {}
        void show(GtkWidget* dialog) const {
            g_object_set_data(G_OBJECT(dialog), kOpenQuestionKey, GINT_TO_POINTER(1));
            question.show(dialog);
        }
    };

    static void ask(const std::string& title, const std::string& message, std::function<void(Choice)> done) {
        auto* asked = new Asked<Choice>(asking_window(), std::move(done));
        GtkWidget* dialog = gtk_message_dialog_new(asked->parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                                   GTK_BUTTONS_NONE, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        // The buttons read as the question's text names them, in its order
        // and in every locale, so the user can match each to its line. A
        // stray Enter takes the answer that grants nothing.
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), kYesButton, GTK_RESPONSE_YES, kNoButton, GTK_RESPONSE_NO,
                               kCancelButton, GTK_RESPONSE_CANCEL, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL));
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                             std::unique_ptr<Asked<Choice>> asked(static_cast<Asked<Choice>*>(data));
                             Choice a = response == GTK_RESPONSE_YES  ? Choice::yes
                                        : response == GTK_RESPONSE_NO ? Choice::no
                                                                      : Choice::cancel;
                             gtk_widget_destroy(GTK_WIDGET(d));
                             auto done = std::move(asked->done);
                             asked.reset();
                             done(a);
                         }),
                         asked);
        asked->show(dialog);
    }

    // GTK's own chooser (the one GtkFileChooserNative shows where no portal
    // is used), so that its location entry can be reached.
    static void choose(GtkFileChooserAction action, const std::string& title, const std::string& start,
                       std::function<void(std::optional<std::string>)> done) {
        // For a folder, Open is answered here: GTK's accept would make a
        // typed folder that does not exist (and then it would be granted).
        const bool folder = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        const gint accept = folder ? kChooseFolderResponse : GTK_RESPONSE_ACCEPT;
        using Picked = std::optional<std::string>;
        auto* asked = new Asked<Picked>(asking_window(), std::move(done));
        GtkWidget* dialog =
            gtk_file_chooser_dialog_new(title.c_str(), asked->parent, action, g_dgettext("gtk30", "_Cancel"),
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
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                             auto* asked = static_cast<Asked<Picked>*>(data);
                             Picked picked;
                             if (response == GTK_RESPONSE_ACCEPT || response == kChooseFolderResponse) {
                                 char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                                 if (path) {
                                     picked = path;
                                     g_free(path);
                                 }
                             }
                             if (response == kChooseFolderResponse && !acceptable_folder(d, picked)) return;
                             gtk_widget_destroy(GTK_WIDGET(d));
                             auto done = std::move(asked->done);
                             delete asked;
                             done(std::move(picked));
                         }),
                         asked);
        asked->show(dialog);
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

// How long the top document's word for a dialog holds: it is posted in the
// same turn of the page as the dialog itself, so it is never old when its
// dialog comes, unless WebKit did not show the dialog at all.
constexpr auto kDialogWordLife = std::chrono::seconds(2);
// At most this many words wait: a page that says more without asking gains
// nothing by it.
constexpr std::size_t kDialogWordsKept = 4;
// A dialog of a document that comes within this long of its last one's
// answer offers to stop the document's dialogs, as browsers do.
constexpr auto kDialogRepeatSpan = std::chrono::seconds(5);
// That offer, a check box above the buttons.
constexpr const char* kStopPageDialogs = "不再显示此页面的对话框（直到页面重新载入）";

const char* dialog_kind(WebKitScriptDialogType type) {
    switch (type) {
        case WEBKIT_SCRIPT_DIALOG_ALERT:
            return "alert";
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            return "confirm";
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            return "prompt";
        default:
            return "beforeunload";
    }
}

void print_after_word(WindowEntry& w);

// The top document's word (page_interface.hpp): taken only with the key of
// the document shown. Frames can post here too, but know no key.
void on_dialog_word(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value)) return;
    char* raw = jsc_value_to_string(value);
    const std::string said = raw ? raw : "";
    g_free(raw);
    const auto first = said.find('\n');
    const auto second = first == std::string::npos ? std::string::npos : said.find('\n', first + 1);
    if (second == std::string::npos || !w->keys.context_for(std::string_view(said).substr(0, first))) return;
    if (w->dialog_words.size() >= kDialogWordsKept) w->dialog_words.pop_front();
    w->dialog_words.push_back(DialogWord{said.substr(first + 1, second - first - 1), said.substr(second + 1),
                                         std::chrono::steady_clock::now()});
    if (w->dialog_words.back().kind == "print") print_after_word(*w);
}

// Whether the dialog coming now is the one the top document said it would
// ask: the oldest word of its kind is used up either way (one that does not
// match was for a dialog WebKit never showed). A print is asked for apart
// from the page's turn, so a frame's alert may come between a print's word
// and the print itself; words of other kinds wait for their own.
bool own_dialog(WindowEntry& w, std::string_view kind, std::string_view message) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(w.dialog_words, [&](const DialogWord& word) { return now - word.said > kDialogWordLife; });
    const auto word = std::find_if(w.dialog_words.begin(), w.dialog_words.end(),
                                   [&](const DialogWord& word) { return word.kind == kind; });
    if (word == w.dialog_words.end()) return false;
    const bool same = word->message == message;
    w.dialog_words.erase(word);
    return same;
}

// Says that a dialog is not shown. A page that asks in a loop would fill
// the log: its first ones say so, then every time the count doubles.
void note_unasked(WindowEntry& w, const char* kind, bool own) {
    const unsigned long n = ++w.unasked_dialogs;
    if ((n & (n - 1)) == 0)
        std::fprintf(stderr, "window %s: %s answered without asking (%s; %lu so far)\n", w.label.c_str(), kind,
                     own ? "this page's dialogs are stopped" : "not the top document's own", n);
}

// Whether a dialog is shown: the top document vouched for it and has not
// had its dialogs stopped.
bool shown_for(WindowEntry& w, const char* kind, std::string_view message) {
    const bool own = own_dialog(w, kind, message);
    if (own && !w.dialogs_stopped) return true;
    note_unasked(w, kind, own);
    return false;
}

// What the page gets for a dialog nobody saw: an alert returns, a
// confirm answers false, a prompt null, and the page is left.
void answer_unasked(WebKitScriptDialog* script) {
    switch (webkit_script_dialog_get_dialog_type(script)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(script, FALSE);
            break;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(script, TRUE);
            break;
        default:
            break;
    }
}

// The top document's alert, confirm and prompt, as a dialog of the page's
// window that opens in front (WebKit's own is drawn inside the view, and
// stays under whatever covers the window). WebKit waits for the answer until
// the dialog is closed. Every other document's, and a leave-page question
// (which a frame can ask as well as the top document), is answered at once.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* script, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
    const char* message = webkit_script_dialog_get_message(script);
    if (!shown_for(*w, dialog_kind(type), message ? message : "")) {
        answer_unasked(script);
        return TRUE;
    }
    const bool again =
        w->last_dialog_answered && std::chrono::steady_clock::now() - *w->last_dialog_answered < kDialogRepeatSpan;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    auto question = std::make_unique<Question>(parent ? top : nullptr);
    const Question* shown = question.get();
    const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                               alert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s", message ? message : "");
    // Modal in a group of its own: its window stays the page's, while the
    // window manager's close of the page's window still reaches it (GTK
    // drops it for every window of the group a modal dialog holds).
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, GTK_WINDOW(dialog));
    g_object_unref(group);
    g_object_set_data(G_OBJECT(dialog), kOpenQuestionKey, GINT_TO_POINTER(1));
    gtk_window_set_title(GTK_WINDOW(dialog), parent ? gtk_window_get_title(parent) : "");
    gtk_window_set_role(GTK_WINDOW(dialog), "page-dialog");
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GtkWidget* entry = nullptr;
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(script));
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_container_add(GTK_CONTAINER(area), entry);
        gtk_widget_show(entry);
    }
    GtkWidget* stop = nullptr;
    if (again) {
        stop = gtk_check_button_new_with_label(kStopPageDialogs);
        gtk_widget_set_name(stop, "varn-stop-page-dialogs");
        gtk_container_add(GTK_CONTAINER(area), stop);
        gtk_widget_show(stop);
    }
    // The keyboard starts on the prompt's line, or on OK: never on the
    // offer to stop, which a key meant for OK would tick.
    gtk_widget_grab_focus(entry ? entry : gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK));
    struct Asked {
        WindowEntry* w;
        WebKitScriptDialog* script;
        GtkWidget* entry;
        GtkWidget* stop;
        std::unique_ptr<Question> question;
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
                         WindowEntry* w = asked->w;
                         w->last_dialog_answered = std::chrono::steady_clock::now();
                         if (asked->stop && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(asked->stop))) {
                             w->dialogs_stopped = true;
                             std::fprintf(stderr, "window %s: the user stopped this page's dialogs\n",
                                          w->label.c_str());
                         }
                         webkit_script_dialog_close(asked->script);
                         webkit_script_dialog_unref(asked->script);
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     (new Asked{w, webkit_script_dialog_ref(script), entry, stop, std::move(question)}));
    shown->show(dialog);
    return TRUE;
}

// How long a print waits for the top document's word: WebKit hands a print
// over apart from the page's turn, now and then before the word.
constexpr guint kPrintWordWaitMs = 1000;

// The top document's print asks with WebKit's print dialog, in front like
// every question, and prints if the user says so. The print dialog cannot be
// shown without the keyboard: while another program has it, the print is
// dropped.
void run_print(WindowEntry& w, WebKitPrintOperation* operation) {
    if (!program_has_keyboard()) {
        std::fprintf(stderr, "window %s: print not shown: another program has the keyboard\n", w.label.c_str());
        return;
    }
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(w.view));
    GtkWindow* parent = top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    const Question question(parent ? top : nullptr);
    webkit_print_operation_run_dialog(operation, parent);
}

void drop_waiting_print(WindowEntry& w) {
    if (w.print_wait_timer) g_source_remove(std::exchange(w.print_wait_timer, 0));
    if (w.print_waiting) g_object_unref(std::exchange(w.print_waiting, nullptr));
}

// Any other document's print prints nothing.
gboolean on_print(WebKitWebView*, WebKitPrintOperation* operation, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    if (w->dialogs_stopped) {
        note_unasked(*w, "print", true);
        return TRUE;
    }
    if (own_dialog(*w, "print", "")) {
        run_print(*w, operation);
        return TRUE;
    }
    drop_waiting_print(*w);
    w->print_waiting = WEBKIT_PRINT_OPERATION(g_object_ref(operation));
    w->print_wait_timer = g_timeout_add(
        kPrintWordWaitMs,
        [](gpointer data) -> gboolean {
            auto* w = static_cast<WindowEntry*>(data);
            w->print_wait_timer = 0;
            drop_waiting_print(*w);
            note_unasked(*w, "print", false);
            return G_SOURCE_REMOVE;
        },
        w);
    return TRUE;
}

// The word for a print that came first: the print goes ahead, out of the
// word's handler.
void print_after_word(WindowEntry& w) {
    if (!w.print_waiting) return;
    if (w.print_wait_timer) g_source_remove(std::exchange(w.print_wait_timer, 0));
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* w = static_cast<WindowEntry*>(data);
            WebKitPrintOperation* operation = std::exchange(w->print_waiting, nullptr);
            if (operation && own_dialog(*w, "print", "")) run_print(*w, operation);
            if (operation) g_object_unref(operation);
            return G_SOURCE_REMOVE;
        },
        &w);
}

// A new document has said nothing yet and asked nothing.
void on_dialog_document(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* w = static_cast<WindowEntry*>(data);
    w->dialog_words.clear();
    w->last_dialog_answered.reset();
    w->dialogs_stopped = false;
    w->unasked_dialogs = 0;
    drop_waiting_print(*w);
}

// A page's file input asks with the system's chooser, as WebKit would, but
// in front like every question.
gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    struct Asked {
        WebKitFileChooserRequest* request;  // referenced
        Question question;
    };
    auto* asked = new Asked{WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)), Question(parent ? top : nullptr)};
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, webkit_file_chooser_request_get_select_multiple(request));
    if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) {
        gtk_file_chooser_add_filter(fc, filter);
        gtk_file_chooser_set_filter(fc, filter);
    }
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
                         GSList* names = response == GTK_RESPONSE_ACCEPT
                                             ? gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog))
                                             : nullptr;
                         if (names) {
                             std::vector<const gchar*> list;
                             for (GSList* it = names; it; it = it->next) list.push_back(static_cast<gchar*>(it->data));
                             list.push_back(nullptr);
                             webkit_file_chooser_request_select_files(asked->request, list.data());
                             g_slist_free_full(names, g_free);
                         } else {
                             webkit_file_chooser_request_cancel(asked->request);
                         }
                         g_object_unref(asked->request);
                         // Ended while the chooser's window is still there to
                         // count as ours.
                         asked.reset();
                         g_object_unref(dialog);
                     }),
                     asked);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return TRUE;
}

}  // namespace

void ask_page_dialogs_in_front(WindowEntry& w) {
    const std::string handler(framework::kDialogHandlerName);
    const std::string signal = "script-message-received::" + handler;
    g_signal_connect(w.content, signal.c_str(), G_CALLBACK(on_dialog_word), &w);
    webkit_user_content_manager_register_script_message_handler(w.content, handler.c_str());
    g_signal_connect(w.view, "script-dialog", G_CALLBACK(on_script_dialog), &w);
    g_signal_connect(w.view, "print", G_CALLBACK(on_print), &w);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_dialog_document), &w);
    // A print still waiting for its word when the view goes has no view to
    // print from: its timer and the print itself go with the view.
    g_signal_connect(
        w.view, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer data) { drop_waiting_print(*static_cast<WindowEntry*>(data)); }), &w);
    g_signal_connect(w.view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), nullptr);
}

void cancel_open_questions() {
    // The program ends: nothing that stood aside comes back.
    web_layer().questions.ending = true;
    // Each answer destroys its dialog: the list holds them till the end.
    GList* all = gtk_window_list_toplevels();
    g_list_foreach(
        all, [](gpointer window, gpointer) { g_object_ref(window); }, nullptr);
    for (GList* it = all; it; it = it->next) {
        // WebKit's print dialog runs in a loop of its own until answered.
        const bool print = g_strcmp0(G_OBJECT_TYPE_NAME(it->data), "GtkPrintUnixDialog") == 0;
        if (GTK_IS_DIALOG(it->data) && (print || g_object_get_data(G_OBJECT(it->data), kOpenQuestionKey)))
            gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_CANCEL);
    }
    g_list_free_full(all, g_object_unref);
}

std::unique_ptr<Dialogs> make_gtk_dialogs() { return std::make_unique<GtkDialogs>(); }

}  // namespace varn::platform
