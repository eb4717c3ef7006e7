// A window with a text field whose whole text is selected, for the capture
// tests. Reports on standard output: "READY <xid>" once it has the focus,
// "TEXT <text>" at every change, "BUTTON <n>" for every mouse press.
// --mode=normal copies on Ctrl+C and Ctrl+Insert (GTK's own bindings),
// --mode=insert-only ignores Ctrl+C, --mode=none copies on neither.
// --offer=<target>=<file> (repeated) puts the files' bytes on the clipboard
// under those targets before it reports ready, as an image viewer or a word
// processor does.
// --selection=unclaimed selects the text in a text view that does not claim
// the selection proper (PRIMARY), as an application without it does; by
// default a text field selects it and holds PRIMARY, as GTK's fields do.
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string g_mode = "normal";
bool g_ready = false;
std::vector<std::pair<std::string, std::string>> g_offers;  // target, bytes

void offer_clipboard() {
  if (g_offers.empty()) return;
  std::vector<GtkTargetEntry> targets;
  for (std::size_t i = 0; i < g_offers.size(); ++i)
    targets.push_back({const_cast<gchar*>(g_offers[i].first.c_str()), 0, guint(i)});
  gtk_clipboard_set_with_data(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets.data(), guint(targets.size()),
      [](GtkClipboard*, GtkSelectionData* out, guint info, gpointer) {
        const auto& [target, bytes] = g_offers[info];
        gtk_selection_data_set(out, gdk_atom_intern(target.c_str(), FALSE), 8,
                               reinterpret_cast<const guchar*>(bytes.data()), gint(bytes.size()));
      },
      nullptr, nullptr);
}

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

void on_buffer_changed(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  std::printf("TEXT %s\n", text);
  g_free(text);
}

gboolean announce(gpointer entry) {
  if (GTK_IS_TEXT_VIEW(entry)) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(entry));
    gtk_text_buffer_remove_selection_clipboard(
        buffer, gtk_widget_get_clipboard(GTK_WIDGET(entry), GDK_SELECTION_PRIMARY));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gtk_text_buffer_select_range(buffer, &start, &end);
  } else {
    gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
  }
  offer_clipboard();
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
  bool claims_selection = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--mode=", 7) == 0) g_mode = argv[i] + 7;
    if (std::strncmp(argv[i], "--text=", 7) == 0) text = argv[i] + 7;
    if (std::strcmp(argv[i], "--selection=unclaimed") == 0) claims_selection = false;
    if (std::strncmp(argv[i], "--offer=", 8) == 0) {
      const std::string offer = argv[i] + 8;
      const auto eq = offer.find('=');
      std::ifstream in(offer.substr(eq + 1), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      g_offers.emplace_back(offer.substr(0, eq), bytes.str());
    }
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "capture fixture");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 120);
  GtkWidget* entry = nullptr;
  if (claims_selection) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  } else {
    entry = gtk_text_view_new();
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(entry));
    gtk_text_buffer_set_text(buffer, text.c_str(), -1);
    g_signal_connect(buffer, "changed", G_CALLBACK(on_buffer_changed), nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(entry, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), entry);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
