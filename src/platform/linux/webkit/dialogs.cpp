#include "platform/linux/webkit/web_shell_internal.hpp"

namespace varn::platform {
namespace {

class GtkDialogs final : public Dialogs {
public:
    // Dialogs may be asked for from worker threads (task commands); GTK is
    // the main thread's, so each one opens there.
    void choose_folder(std::function<void(std::optional<std::string>)> done) override {
        on_main([done = std::move(done)]() mutable { choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::move(done)); });
    }
    void choose_program(std::function<void(std::optional<std::string>)> done) override {
        on_main([done = std::move(done)]() mutable { choose(GTK_FILE_CHOOSER_ACTION_OPEN, std::move(done)); });
    }
    void ask_yes_no_cancel(const std::string& title, const std::string& message,
                           std::function<void(Choice)> done) override {
        on_main([title, message, done = std::move(done)]() mutable { ask(title, message, std::move(done)); });
    }

private:
    static void on_main(std::function<void()> f) { post_to_main(std::move(f)); }
    static void ask(const std::string& title, const std::string& message, std::function<void(Choice)> done) {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                                   GTK_BUTTONS_NONE, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_No", GTK_RESPONSE_NO, "_Yes",
                               GTK_RESPONSE_YES, nullptr);
        auto* cb = new std::function<void(Choice)>(std::move(done));
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                             auto* f = static_cast<std::function<void(Choice)>*>(data);
                             Choice a = response == GTK_RESPONSE_YES  ? Choice::yes
                                        : response == GTK_RESPONSE_NO ? Choice::no
                                                                      : Choice::cancel;
                             gtk_widget_destroy(GTK_WIDGET(d));
                             (*f)(a);
                             delete f;
                         }),
                         cb);
        gtk_widget_show_all(dialog);
    }

    static void choose(GtkFileChooserAction action, std::function<void(std::optional<std::string>)> done) {
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
        auto* cb = new std::function<void(std::optional<std::string>)>(std::move(done));
        g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                             auto* f = static_cast<std::function<void(std::optional<std::string>)>*>(data);
                             std::optional<std::string> picked;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                                 if (path) {
                                     picked = path;
                                     g_free(path);
                                 }
                             }
                             g_object_unref(d);
                             (*f)(std::move(picked));
                             delete f;
                         }),
                         cb);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }
};

}  // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs() { return std::make_unique<GtkDialogs>(); }

}  // namespace varn::platform
