/* A small GTK3 window for the accessibility tests: a button that writes a
 * marker file, a text entry, a password field and a list of 600 items.
 * Usage: fixture_app [MARKER_FILE] */
#include <gtk/gtk.h>
#include <stdio.h>

static const char* marker_path;

static void on_clicked(GtkButton* button, gpointer data) {
    (void)button;
    (void)data;
    FILE* f = fopen(marker_path, "w");
    if (f) {
        fputs("clicked\n", f);
        fclose(f);
    }
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    /* Started without arguments (as app.launch starts programs), it writes the
     * marker into its working directory. */
    marker_path = argc > 1 ? argv[1] : "marker.txt";

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Fixture Window");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 600);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_add(GTK_CONTAINER(window), box);

    GtkWidget* button = gtk_button_new_with_label("Write Marker");
    g_signal_connect(button, "clicked", G_CALLBACK(on_clicked), NULL);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);

    /* A name longer than 100 characters, to see it cut but fully hashed. */
    GString* long_name = g_string_new("Long ");
    for (int i = 0; i < 30; ++i) g_string_append(long_name, "label");
    GtkWidget* long_button = gtk_button_new_with_label(long_name->str);
    g_string_free(long_name, TRUE);
    gtk_box_pack_start(GTK_BOX(box), long_button, FALSE, FALSE, 0);

    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), "initial text");
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);

    GtkWidget* password = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
    gtk_entry_set_text(GTK_ENTRY(password), "hunter2");
    gtk_box_pack_start(GTK_BOX(box), password, FALSE, FALSE, 0);

    GtkWidget* disabled = gtk_button_new_with_label("Disabled Button");
    gtk_widget_set_sensitive(disabled, FALSE);
    gtk_box_pack_start(GTK_BOX(box), disabled, FALSE, FALSE, 0);

    GtkWidget* scroller = gtk_scrolled_window_new(NULL, NULL);
    gtk_widget_set_vexpand(scroller, TRUE);
    GtkWidget* list = gtk_list_box_new();
    /* Rows with long names: a walk over them reaches the reply's size
     * budget before its element limit. */
    for (int i = 0; i < 600; ++i) {
        char text[32];
        snprintf(text, sizeof text, "Item %d", i);
        gtk_list_box_insert(GTK_LIST_BOX(list), gtk_label_new(text), -1);
        GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), i);
        GString* name = g_string_new(text);
        g_string_append(name, " 入库单");
        while (name->len < 400) g_string_append(name, " detail");
        atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(row)), name->str);
        g_string_free(name, TRUE);
    }
    gtk_container_add(GTK_CONTAINER(scroller), list);
    gtk_box_pack_start(GTK_BOX(box), scroller, TRUE, TRUE, 0);

    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
