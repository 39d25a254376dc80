// A window the shell tests drag from: it offers the addresses on its command line (files or links) as
// text/uri-list, as a file manager or a browser does, and ends once a drag from it is over.
//   quillet_windows_drag_source X Y URI...
#include <gtk/gtk.h>
#include <stdlib.h>

static char** offered;

static void on_data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data, guint info, guint time,
                        gpointer user) {
  (void)widget, (void)context, (void)info, (void)time, (void)user;
  gtk_selection_data_set_uris(data, offered);
}

static void on_drag_end(GtkWidget* widget, GdkDragContext* context, gpointer user) {
  (void)widget, (void)context, (void)user;
  gtk_main_quit();
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) return 2;
  offered = argv + 3;  // argv[argc] is NULL, as the list must end
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 80);
  gtk_window_move(GTK_WINDOW(window), atoi(argv[1]), atoi(argv[2]));
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, NULL, 0, GDK_ACTION_COPY | GDK_ACTION_LINK);
  gtk_drag_source_add_uri_targets(area);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_data_get), NULL);
  g_signal_connect(area, "drag-end", G_CALLBACK(on_drag_end), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
