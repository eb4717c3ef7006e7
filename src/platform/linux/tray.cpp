// The tray icon: an AppIndicator where a StatusNotifier host runs, else a
// status icon in the XEmbed tray. Either way a left click opens the menu as
// a right click does.
#include "platform/linux/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <string>

namespace kelvo::platform::linux_backend {
namespace {
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

bool indicator_host_running() {
  GError* error = nullptr;
  // No session bus means no StatusNotifier host can be reached, so the error is freed and false
  // sends build to the status icon instead.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_error_free(error);
    return false;
  }
  // Asks the bus daemon whether any client owns the watcher name, waiting at most 1000 ms; a
  // timeout or any error is treated as no host.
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
  // The reply type was fixed as (b) in the call itself, so the single boolean is read without
  // further checks.
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Copies the pixels into a g_malloc'd block that the pixbuf owns and frees through the lambda when
// its last reference goes, so the pixbuf does not depend on the caller's image. Rows are width*4
// bytes with no padding: a 16x16 icon gives a rowstride of 64.
GdkPixbuf* to_pixbuf(const RgbaImage& icon) {
  auto* copy = g_memdup2(icon.rgba.data(), icon.rgba.size());
  return gdk_pixbuf_new_from_data(static_cast<guchar*>(copy), GDK_COLORSPACE_RGB, TRUE, 8,
                                  int(icon.width), int(icon.height), int(icon.width * 4),
                                  [](guchar* p, gpointer) { g_free(p); }, nullptr);
}

// Its signature matches the status icon's popup-menu signal, so it is connected directly;
// gtk_status_icon_position_menu places the menu beside the icon passed as its data.
void popup_status_menu(GtkStatusIcon* icon, guint button, guint32 time, gpointer menu) {
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button,
                 time);
}

// The activate signal carries no button or time, so button 0 and the current event's time are
// passed to the same popup path that right clicks use.
void on_status_activate(GtkStatusIcon* icon, gpointer menu) {
  popup_status_menu(icon, 0, gtk_get_current_event_time(), menu);
}

G_GNUC_END_IGNORE_DEPRECATIONS
}  // namespace

// The menu item handlers receive a pointer to this Impl, so it has to stay at one address while
// the menu lives, which the unique_ptr in Tray gives.
struct Tray::Impl {
  GtkWidget* menu = nullptr;
  GtkStatusIcon* status = nullptr;
  AppIndicator* indicator = nullptr;
  std::string icon_dir;
  std::function<void(const std::string&)> on_menu;
  // ids[i] is the id of the item at menu position i; each item finds its i through the data stored
  // under kelvo-index.
  std::vector<std::string> ids;
};

Tray::Tray() : impl_(std::make_unique<Impl>()) {}

// The icon file goes before its folder because g_rmdir removes only an empty folder; both exist
// only if build made the temporary folder.
Tray::~Tray() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (impl_->status) g_object_unref(impl_->status);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->menu) gtk_widget_destroy(impl_->menu);
  if (!impl_->icon_dir.empty()) {
    g_unlink((impl_->icon_dir + "/kelvo-tray.png").c_str());
    g_rmdir(impl_->icon_dir.c_str());
  }
}

bool Tray::uses_indicator() const { return impl_->indicator != nullptr; }

Status Tray::build(const std::string& app_id, const RgbaImage& icon,
                   const std::vector<MenuItem>& items, std::string_view tooltip,
                   std::function<void(const std::string&)> on_menu) {
  // Width and height must be non-zero and the buffer exactly width*height*4 bytes, e.g. 1024 bytes
  // for 16x16, because to_pixbuf reads that many.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4)
    return Status::fail("the tray icon image is empty or malformed");
  impl_->on_menu = std::move(on_menu);
  impl_->menu = gtk_menu_new();
  // Sinking the floating reference makes the Tray the menu's owner whichever icon type takes it,
  // which is what lets the destructor destroy it.
  g_object_ref_sink(impl_->menu);
  impl_->ids.reserve(items.size());
  for (const auto& item : items) impl_->ids.push_back(item.id);
  for (std::size_t i = 0; i < items.size(); ++i) {
    GtkWidget* mi = gtk_menu_item_new_with_label(items[i].label.c_str());
    gtk_widget_set_sensitive(mi, items[i].enabled);
    // Storing the index on the item lets one captureless lambda, turned into a plain function
    // pointer by the unary +, serve every item.
    g_object_set_data(G_OBJECT(mi), "kelvo-index", GSIZE_TO_POINTER(i));
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                       auto* impl = static_cast<Impl*>(self);
                       auto i = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(mi), "kelvo-index"));
                       if (impl->on_menu) impl->on_menu(impl->ids[i]);
                     }),
                     impl_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), mi);
  }
  gtk_widget_show_all(impl_->menu);

  GdkPixbuf* pixbuf = to_pixbuf(icon);
  std::string tip(tooltip);
  if (indicator_host_running()) {
    // The indicator takes its icon by name from a folder.
    gchar* dir = g_dir_make_tmp("kelvo-tray-XXXXXX", nullptr);
    if (dir) {
      impl_->icon_dir = dir;
      g_free(dir);
      std::string file = impl_->icon_dir + "/kelvo-tray.png";
      // The indicator is created only once the PNG exists; if saving fails, icon_dir is still set,
      // so the destructor removes the empty folder, and the status icon is used.
      if (gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr)) {
        impl_->indicator = app_indicator_new_with_path(app_id.c_str(), "kelvo-tray",
                                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                       impl_->icon_dir.c_str());
        app_indicator_set_title(impl_->indicator, tip.c_str());
        app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
        app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
      }
    }
  }
  if (!impl_->indicator) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // No name (window class) for the icon: setting one re-creates the icon's
    // window while the tray embeds it, and GDK then reports a critical.
    impl_->status = gtk_status_icon_new_from_pixbuf(pixbuf);
    gtk_status_icon_set_tooltip_text(impl_->status, tip.c_str());
    gtk_status_icon_set_title(impl_->status, tip.c_str());
    g_signal_connect(impl_->status, "activate", G_CALLBACK(on_status_activate), impl_->menu);
    g_signal_connect(impl_->status, "popup-menu", G_CALLBACK(popup_status_menu), impl_->menu);
    gtk_status_icon_set_visible(impl_->status, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  // build's own reference to the pixbuf is released on every path once the icon is set up.
  g_object_unref(pixbuf);
  return {};
}

}  // namespace kelvo::platform::linux_backend
