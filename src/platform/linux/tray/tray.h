#pragma once
// Tray icons: the program's own, with its menu, and the ones pages build.
// Main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace kelvo::platform::linux_backend {

GdkPixbuf* pixbuf_of(const RgbaImage& image);
bool well_formed(const RgbaImage& image);
// Sends what is still queued on the session bus the icons use, if any.
void flush_icon_bus();

// One icon in the notification area: an AppIndicator where a StatusNotifier
// host runs, else a status icon in the XEmbed tray.
class TrayIcon {
 public:
  // `id` names the indicator on the bus; `icon_parent` is the folder that
  // takes the indicator's icon files ("" = the temporary folder).
  TrayIcon(std::string id, std::string icon_parent);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  Status show(const RgbaImage& icon, std::string_view title);
  Status set_icon(const RgbaImage& icon);
  // The menu is the caller's; nullptr takes it away.
  void set_menu(GtkWidget* menu);
  void set_tooltip(std::string_view text);
  void set_title(std::string_view text);
  void set_visible(bool visible);
  // An indicator's host opens the menu on every click.
  Status set_menu_on_left_click(bool on);
  // A folder of one's own inside `parent` for the indicator's icon files.
  Status set_icon_parent(const std::string& parent);
  bool uses_indicator() const;
  // A StatusNotifier host or an XEmbed tray ran when the icon was shown.
  bool placed() const;
  // The status icon's clicks: "Left", "Middle" or "Right".
  std::function<void(const char* button)> on_click;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The program's own icon and menu.
class Tray {
 public:
  Tray();
  ~Tray();
  // on_menu receives the id of the clicked item.
  Status build(const std::string& app_id, const RgbaImage& icon, const std::vector<MenuItem>& items,
               std::string_view tooltip, std::function<void(const std::string&)> on_menu);
  bool uses_indicator() const;
  bool placed() const;

 private:
  std::unique_ptr<TrayIcon> icon_;
  GtkWidget* menu_ = nullptr;
  std::function<void(const std::string&)> on_menu_;
  std::vector<std::string> ids_;
};

}  // namespace kelvo::platform::linux_backend
