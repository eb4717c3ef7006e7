// Tray icons: an AppIndicator where a StatusNotifier host runs, else a status
// icon in the XEmbed tray. The program's own opens its menu on a left click
// as on a right one.
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro

#include "platform/linux/tray/tray.h"

#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <string>
#include <utility>

namespace kelvo::platform::linux_backend {

// Every caller in this file checks well_formed first, since the copy reads width*height*4 bytes;
// the pixbuf owns the copy and frees it through its destroy callback.
GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  auto* copy = g_memdup2(image.rgba.data(), image.rgba.size());
  return gdk_pixbuf_new_from_data(static_cast<guchar*>(copy), GDK_COLORSPACE_RGB, TRUE, 8,
                                  int(image.width), int(image.height), int(image.width * 4),
                                  [](guchar* p, gpointer) { g_free(p); }, nullptr);
}

// A 2x3 image passes only with exactly 24 bytes; the width is widened to size_t first so the
// product is computed in size_t.
bool well_formed(const RgbaImage& image) {
  return image.width > 0 && image.height > 0 &&
         image.rgba.size() == std::size_t(image.width) * image.height * 4;
}

namespace {
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

// The session bus the icons were put on, kept so that the end of the
// program can send what is still queued on it.
GDBusConnection* g_icon_bus = nullptr;

bool indicator_host_running() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_error_free(error);
    return false;
  }
  // The first successful lookup keeps an extra reference for the rest of the program, so
  // flush_icon_bus can reach the connection after every icon is gone; later calls leave it as it
  // is.
  if (!g_icon_bus) g_icon_bus = G_DBUS_CONNECTION(g_object_ref(bus));
  // Waits at most 1000 ms for the bus daemon; a timeout or any error counts as no host.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

G_GNUC_END_IGNORE_DEPRECATIONS

// An XEmbed tray owns the screen's system-tray selection.
bool xembed_tray_running() {
  GdkDisplay* display = gdk_display_get_default();
  // Without a display, or on a non-X11 display, there is no X selection to ask, so no XEmbed tray
  // is counted.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* dpy = gdk_x11_display_get_xdisplay(display);
  // The selection name ends with the default screen's number, e.g. _NET_SYSTEM_TRAY_S0 for screen
  // 0.
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
  return XGetSelectionOwner(dpy, XInternAtom(dpy, name.c_str(), False)) != None;
}
}  // namespace

// The bus sends from a thread of its own: the answer to the menu's "Exit",
// queued just before the loop ended, would go with the process unsent.
void flush_icon_bus() {
  // Does nothing when no icon ever reached the bus; otherwise it blocks until the queued messages
  // are written.
  if (g_icon_bus) g_dbus_connection_flush_sync(g_icon_bus, nullptr, nullptr);
}

// The status icon's handlers get a pointer to this Impl, and owner points back to the TrayIcon so
// they can reach its on_click. show sets indicator when a host runs and the icon file is written,
// else status.
struct TrayIcon::Impl {
  std::string id;
  std::string icon_parent;
  GtkStatusIcon* status = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // Only the status icon's left-click handler reads this; with an indicator the host decides.
  bool menu_on_left = true;
  // The indicator's icon files: a fresh name for each icon, as hosts keep
  // what they loaded under a name.
  std::string icon_dir;
  // Full path of the file last written; it is unlinked once a newer file is saved, so the folder
  // holds one icon at a time.
  std::string icon_file;
  // Incremented before each write, so the names run kelvo-tray-1, kelvo-tray-2 and so on.
  unsigned icon_serial = 0;
  RgbaImage shown;  // the indicator's icon, written again when its folder moves
  bool placed = false;  // a host or a tray ran when the icon was shown
  TrayIcon* owner = nullptr;

  // Needs both a menu and a status icon; with an indicator the host shows the menu, so this
  // returns without doing anything.
  void popup(guint button, guint32 time) {
    if (!menu || !status) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, status,
                   button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  // The file goes before the folder because g_rmdir removes only an empty folder; clearing both
  // strings makes the next write_icon create a fresh folder.
  void drop_icon_files() {
    if (!icon_file.empty()) g_unlink(icon_file.c_str());
    if (!icon_dir.empty()) g_rmdir(icon_dir.c_str());
    icon_file.clear();
    icon_dir.clear();
  }
  // Writes the icon under a new name in the icon folder; returns that name.
  Result<std::string> write_icon(const RgbaImage& icon) {
    // The folder is made on the first write and reused afterwards; g_mkdtemp replaces the XXXXXX
    // in the buffer itself, hence tmpl.data().
    if (icon_dir.empty()) {
      std::string tmpl = (icon_parent.empty() ? std::string(g_get_tmp_dir()) : icon_parent) +
                         "/kelvo-tray-XXXXXX";
      gchar* dir = g_mkdtemp(tmpl.data());
      // The message names only the parent folder, cut at the last slash of the template.
      if (!dir) return Result<std::string>::fail("cannot make a folder for the icon in " +
                                                 tmpl.substr(0, tmpl.rfind('/')));
      icon_dir = dir;
    }
    std::string name = "kelvo-tray-" + std::to_string(++icon_serial);
    std::string file = icon_dir + "/" + name + ".png";
    GdkPixbuf* pixbuf = pixbuf_of(icon);
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    // A failed save keeps the previous icon_file untouched, so the indicator still shows the old
    // image.
    if (!saved) {
      std::string text = "cannot write the icon: " + std::string(error ? error->message : "?");
      if (error) g_error_free(error);
      return Result<std::string>::fail(text);
    }
    // The old file is removed only after the new one is saved.
    if (!icon_file.empty()) g_unlink(icon_file.c_str());
    icon_file = file;
    return name;
  }
};

// owner lets the static signal handlers reach on_click through the Impl pointer they are given.
TrayIcon::TrayIcon(std::string id, std::string icon_parent) : impl_(std::make_unique<Impl>()) {
  impl_->id = std::move(id);
  impl_->icon_parent = std::move(icon_parent);
  impl_->owner = this;
}

TrayIcon::~TrayIcon() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (impl_->status) {
    gtk_status_icon_set_visible(impl_->status, FALSE);
    // Disconnecting every handler that got this Impl as data keeps them from running once the Impl
    // is freed.
    g_signal_handlers_disconnect_by_data(impl_->status, impl_.get());
    g_object_unref(impl_->status);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (impl_->indicator) {
    // Made passive before the release so that the host takes the item away; the icon files are
    // removed last.
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(impl_->indicator);
  }
  impl_->drop_icon_files();
}

bool TrayIcon::uses_indicator() const { return impl_->indicator != nullptr; }
bool TrayIcon::placed() const { return impl_->placed; }

Status TrayIcon::show(const RgbaImage& icon, std::string_view title) {
  if (!well_formed(icon)) return Status::fail("the tray icon image is empty or malformed");
  std::string text(title);
  // When a host runs but the icon cannot be written, the partial folder is dropped and the status
  // icon below is used instead.
  if (indicator_host_running()) {
    auto name = impl_->write_icon(icon);
    if (name) {
      impl_->indicator = app_indicator_new_with_path(impl_->id.c_str(), name->c_str(),
                                                     APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                     impl_->icon_dir.c_str());
      app_indicator_set_title(impl_->indicator, text.c_str());
      // The menu may already have been given through set_menu; if not, set_menu passes it on
      // later.
      if (impl_->menu) app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
      app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
      // Kept so that set_icon_parent can write the same image into a new folder.
      impl_->shown = icon;
      impl_->placed = true;
      return {};
    }
    impl_->drop_icon_files();
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GdkPixbuf* pixbuf = pixbuf_of(icon);
  // No name (window class) for the icon: setting one re-creates the icon's
  // window while the tray embeds it, and GDK then reports a critical.
  impl_->status = gtk_status_icon_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  gtk_status_icon_set_tooltip_text(impl_->status, text.c_str());
  gtk_status_icon_set_title(impl_->status, text.c_str());
  // The menu opens, when menu_on_left allows it, before on_click hears "Left".
  g_signal_connect(impl_->status, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer p) {
                     auto* impl = static_cast<Impl*>(p);
                     if (impl->menu_on_left) impl->popup(0, gtk_get_current_event_time());
                     if (impl->owner->on_click) impl->owner->on_click("Left");
                   }),
                   impl_.get());
  g_signal_connect(impl_->status, "popup-menu",
                   G_CALLBACK(+[](GtkStatusIcon*, guint button, guint32 time, gpointer p) {
                     auto* impl = static_cast<Impl*>(p);
                     impl->popup(button, time);
                     if (impl->owner->on_click) impl->owner->on_click("Right");
                   }),
                   impl_.get());
  // Only a single press of button 2 is reported, so GDK's extra double and triple click events are
  // ignored; returning FALSE leaves the event to the status icon's own handling.
  g_signal_connect(impl_->status, "button-press-event",
                   G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* e, gpointer p) -> gboolean {
                     auto* impl = static_cast<Impl*>(p);
                     if (e->button == 2 && e->type == GDK_BUTTON_PRESS && impl->owner->on_click)
                       impl->owner->on_click("Middle");
                     return FALSE;
                   }),
                   impl_.get());
  gtk_status_icon_set_visible(impl_->status, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  impl_->placed = xembed_tray_running();
  return {};
}

Status TrayIcon::set_icon(const RgbaImage& icon) {
  if (!well_formed(icon)) return Status::fail("the tray icon image is empty or malformed");
  // An indicator gets a fresh file name and is given the folder again, since set_icon_parent may
  // have moved it; the current title is passed as the icon's description.
  if (impl_->indicator) {
    auto name = impl_->write_icon(icon);
    if (!name) return Status::fail(name.error());
    app_indicator_set_icon_theme_path(impl_->indicator, impl_->icon_dir.c_str());
    app_indicator_set_icon_full(impl_->indicator, name->c_str(), app_indicator_get_title(impl_->indicator));
    impl_->shown = icon;
    return {};
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GdkPixbuf* pixbuf = pixbuf_of(icon);
  // Without an indicator this goes to the status icon, so show must have succeeded first.
  gtk_status_icon_set_from_pixbuf(impl_->status, pixbuf);
  g_object_unref(pixbuf);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return {};
}

void TrayIcon::set_menu(GtkWidget* menu) {
  impl_->menu = menu;
  // An indicator keeps the menu it was given; an empty one stands for none.
  if (impl_->indicator) {
    GtkWidget* shown = menu ? menu : gtk_menu_new();
    app_indicator_set_menu(impl_->indicator, GTK_MENU(shown));
  }
}

void TrayIcon::set_tooltip(std::string_view text) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (impl_->status) gtk_status_icon_set_tooltip_text(impl_->status, std::string(text).c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void TrayIcon::set_title(std::string_view text) {
  std::string t(text);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (impl_->status) gtk_status_icon_set_title(impl_->status, t.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (impl_->indicator) app_indicator_set_title(impl_->indicator, t.c_str());
}

void TrayIcon::set_visible(bool visible) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (impl_->status) gtk_status_icon_set_visible(impl_->status, visible);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (impl_->indicator)
    app_indicator_set_status(impl_->indicator,
                             visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

Status TrayIcon::set_menu_on_left_click(bool on) {
  // Turning it on is always accepted; only turning it off while an indicator is in use fails.
  if (impl_->indicator && !on)
    return Status::fail("the indicator's host opens the menu on every click");
  impl_->menu_on_left = on;
  return {};
}

Status TrayIcon::set_icon_parent(const std::string& parent) {
  // The folder must exist already; none is created here.
  if (!g_path_is_absolute(parent.c_str()) || !g_file_test(parent.c_str(), G_FILE_TEST_IS_DIR))
    return Status::fail("not an absolute path to a folder: " + parent);
  // With no indicator only the setting changes; it takes effect at the next write_icon.
  if (!impl_->indicator) {
    impl_->icon_parent = parent;
    return {};
  }
  // The icon moves to a folder of its own in the new place.
  std::string before_parent = std::exchange(impl_->icon_parent, parent);
  // An empty icon_dir makes set_icon create a folder under the new parent, and an empty icon_file
  // keeps it from unlinking the old file.
  std::string before_dir = std::exchange(impl_->icon_dir, "");
  std::string before_file = std::exchange(impl_->icon_file, "");
  // On failure all three values are restored, so the indicator keeps using the old file in the old
  // folder.
  if (Status s = set_icon(impl_->shown); !s) {
    impl_->icon_parent = before_parent;
    impl_->icon_dir = before_dir;
    impl_->icon_file = before_file;
    return s;
  }
  // The old file and folder are removed, file first, only after the indicator points at the new
  // ones.
  g_unlink(before_file.c_str());
  g_rmdir(before_dir.c_str());
  return {};
}

Tray::Tray() = default;

Tray::~Tray() {
  // The icon is released before the menu it shows is destroyed.
  icon_.reset();
  if (menu_) gtk_widget_destroy(menu_);
}

bool Tray::uses_indicator() const { return icon_ && icon_->uses_indicator(); }
bool Tray::placed() const { return icon_ && icon_->placed(); }

Status Tray::build(const std::string& app_id, const RgbaImage& icon,
                   const std::vector<MenuItem>& items, std::string_view tooltip,
                   std::function<void(const std::string&)> on_menu) {
  if (!well_formed(icon)) return Status::fail("the tray icon image is empty or malformed");
  on_menu_ = std::move(on_menu);
  menu_ = gtk_menu_new();
  // The Tray owns the menu through this sunk reference; TrayIcon only borrows it through set_menu.
  g_object_ref_sink(menu_);
  ids_.reserve(items.size());
  for (const auto& item : items) ids_.push_back(item.id);
  for (std::size_t i = 0; i < items.size(); ++i) {
    GtkWidget* mi = gtk_menu_item_new_with_label(items[i].label.c_str());
    gtk_widget_set_sensitive(mi, items[i].enabled);
    g_object_set_data(G_OBJECT(mi), "kelvo-index", GSIZE_TO_POINTER(i));
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                       auto* tray = static_cast<Tray*>(self);
                       auto i = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(mi), "kelvo-index"));
                       // The handler gets this Tray as its data, and ids_[i] maps the stored index
                       // back to the item's id.
                       if (tray->on_menu_) tray->on_menu_(tray->ids_[i]);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), mi);
  }
  gtk_widget_show_all(menu_);
  // An empty icon_parent puts the indicator's files in the temporary folder.
  icon_ = std::make_unique<TrayIcon>(app_id, "");
  // The menu is given before show, so an indicator receives it as soon as it is created.
  icon_->set_menu(menu_);
  return icon_->show(icon, tooltip);
}

}  // namespace kelvo::platform::linux_backend
