#pragma once
// Menus and tray icons that pages build through the bridge. Menus and their
// items are resources held by id; the GTK widgets are built from them
// wherever a menu is shown and built again when it changes. A click on an
// item sends "menu-event" (the item's id), a click on a page's tray icon
// "tray-icon-event", to every window that listens. Main thread only.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/tray/tray.h"

namespace kelvo::platform::linux_backend {

class AppGtk;
class WindowGtk;
struct MenuNode;
struct PageTray;

struct MenuCall {
  AppGtk& app;
  WindowGtk& caller;
  const std::string& key;
  const nlohmann::json& args;
};
using MenuOpFn = Result<nlohmann::json> (*)(const MenuCall&);
// Every "menu:" and "tray:" operation.
const std::vector<std::pair<std::string_view, MenuOpFn>>& page_menu_operations();

class PageMenus {
 public:
  explicit PageMenus(AppGtk& app);
  ~PageMenus();

  // Resource ids come from the application, shared with its images. The
  // owner is the label of the window whose page made it.
  std::shared_ptr<MenuNode> node(std::uint32_t rid) const;
  std::uint32_t add(std::shared_ptr<MenuNode> node, const std::string& owner);
  PageTray* tray(std::uint32_t rid) const;
  PageTray* tray_by_id(const std::string& id) const;
  std::uint32_t add_tray(std::unique_ptr<PageTray> tray);
  bool remove_tray(std::uint32_t rid);
  bool close(std::uint32_t rid);
  // The window's page has a new document: what the old one made goes.
  void forget_page(const std::string& label);

  // Menu bars: the app's, shown in every window without one of its own,
  // and each window's own (null: none there). Each answers the one before.
  std::shared_ptr<MenuNode> set_app_menu(std::shared_ptr<MenuNode> menu, const std::string& by);
  std::shared_ptr<MenuNode> set_window_menu(WindowGtk& window, std::shared_ptr<MenuNode> menu,
                                            const std::string& by);
  // After any change of a menu: every place it is shown is built again.
  void refresh();
  // A popup of the menu over the window, at a point of its page.
  Status popup(const std::shared_ptr<MenuNode>& menu, WindowGtk& window, int x, int y);
  GtkWidget* build_menu(const std::shared_ptr<MenuNode>& menu, WindowGtk* where);

 private:
  struct Bar {
    std::shared_ptr<MenuNode> menu;
    std::string by;  // the window whose page set it
  };
  std::shared_ptr<MenuNode> bar_of(const std::string& label) const;
  void show_bar(WindowGtk& window);

  AppGtk& app_;
  std::map<std::uint32_t, std::shared_ptr<MenuNode>> nodes_;
  std::map<std::uint32_t, std::unique_ptr<PageTray>> trays_;
  Bar app_menu_;
  std::map<std::string, Bar> window_menus_;
  std::map<std::string, GtkWidget*> bars_;  // by window label
  std::map<std::string, GtkAccelGroup*> accels_;
  GtkWidget* popup_ = nullptr;  // the popup shown, if any
};

}  // namespace kelvo::platform::linux_backend
