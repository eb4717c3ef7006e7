// A window with a text field whose whole text is selected, for the capture
// tests. Reports on standard output: "READY <xid>" once it has the focus,
// "TEXT <text>" at every change, "BUTTON <n>" for every mouse press.
// --mode=normal copies on Ctrl+C and Ctrl+Insert (GTK's own bindings),
// --mode=insert-only ignores Ctrl+C, --mode=none copies on neither.
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_mode = "normal";
bool g_ready = false;

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  const guint key = gdk_keyval_to_lower(event->keyval);
  const bool ctrl_c = key == GDK_KEY_c;
  const bool ctrl_insert = key == GDK_KEY_Insert || key == GDK_KEY_KP_Insert;
  if (g_mode == "insert-only" && ctrl_c) return TRUE;
  if (g_mode == "none" && (ctrl_c || ctrl_insert)) return TRUE;
  return FALSE;
}

gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer) {
  if (event->type == GDK_BUTTON_PRESS) std::printf("BUTTON %u\n", event->button);
  return FALSE;
}

void on_changed(GtkEditable* editable, gpointer) {
  gchar* text = gtk_editable_get_chars(editable, 0, -1);
  std::printf("TEXT %s\n", text);
  g_free(text);
}

gboolean announce(gpointer entry) {
  gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(entry));
  std::printf("READY %lu\n", static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(top))));
  return G_SOURCE_REMOVE;
}

gboolean on_focus(GtkWidget*, GdkEvent*, gpointer entry) {
  if (!g_ready) {
    g_ready = true;
    g_timeout_add(100, announce, entry);
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string text = "Hello selection";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--mode=", 7) == 0) g_mode = argv[i] + 7;
    if (std::strncmp(argv[i], "--text=", 7) == 0) text = argv[i] + 7;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "capture fixture");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 120);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(entry, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), entry);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
