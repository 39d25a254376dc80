/* The floor for the shell's start-up figure: the least a WebKitGTK window needs to show the same
 * interface files, read from disk on each request. Same window size, same scheme and origin shape
 * (absolute paths in the page need a root), no bridge, no packed table, no data directory of its own.
 * Usage: shell_floor DIST_DIR */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* dist;

static const char* type_of(const char* path) {
  static const char* types[][2] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},          {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".json", "application/json"}, {".webmanifest", "application/manifest+json"},
  };
  const char* dot = strrchr(path, '.');
  for (size_t i = 0; dot && i < G_N_ELEMENTS(types); ++i) {
    if (strcmp(dot, types[i][0]) == 0) return types[i][1];
  }
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer unused) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path == NULL || path[0] == '\0' || strcmp(path, "/") == 0) path = "/index.html";
  gchar* file = g_build_filename(dist, path, NULL);
  gchar* contents = NULL;
  gsize length = 0;
  GError* error = NULL;
  if (!g_file_get_contents(file, &contents, &length, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } else {
    GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)length, type_of(path));
    g_object_unref(stream);
  }
  g_free(file);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: shell_floor DIST_DIR\n");
    return 2;
  }
  dist = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quillet");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quillet");
  webkit_web_context_register_uri_scheme(context, "quillet", serve, NULL, NULL);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 760);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quillet://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
