// No page of Kelvo calls these: the pages' permissions grant the menu and
// tray areas' default sets, so every granted operation answers as granted.
// Menus and tray icons built by pages: the model, the GTK widgets built from
// it, and the "menu:" and "tray:" operations of the bridge.
#include "platform/linux/bridge/page_menus.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "platform/linux/input/accelerator.h"
#include "platform/linux/shell/app_gtk.h"
#include "platform/linux/bridge/bridge_message.h"
#include "base/log.h"

namespace kelvo::platform::linux_backend {

using nlohmann::json;

// One node of a page-built menu model, held by shared_ptr from several places at once: the
// registry keeps it by rid, parents keep it in items, and bars and tray icons keep roots, so one
// node may sit under many parents. Which fields matter depends on kind: items only for Menu and
// Submenu, checked only for Check, icon only for Icon, predefined only for Predefined.
struct MenuNode {
  enum class Kind { Menu, Submenu, Item, Check, Icon, Predefined };
  Kind kind = Kind::Item;
  // Stays 0 until PageMenus::add draws one from app_.new_rid(); pages name the node by this number
  // afterwards.
  std::uint32_t rid = 0;
  // The page's own name for the node, or the decimal rid when it gave none; menu:get matches on it
  // and menu-event reports it.
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<Shortcut> accelerator;
  std::optional<RgbaImage> icon;
  std::string predefined;  // "Separator", "Copy", ...
  std::vector<std::shared_ptr<MenuNode>> items;
  std::string owner;  // the label of the window whose page made it

  // Moving the children out first means each child's own destructor finds an empty items list, so
  // destructor calls never nest more than two deep, however deep the page built.
  ~MenuNode() {
    // Let go without recursion: a page may nest deeply. A child that nobody
    // else holds hands its own children over before it goes.
    std::vector<std::shared_ptr<MenuNode>> todo = std::move(items);
    while (!todo.empty()) {
      std::shared_ptr<MenuNode> n = std::move(todo.back());
      todo.pop_back();
      // A count of one means this loop holds the last reference and the node dies at the end of
      // the pass; a node still held elsewhere keeps its children for that other holder.
      if (n.use_count() == 1)
        for (auto& child : n->items) todo.push_back(std::move(child));
    }
  }
  // Only Menu and Submenu nodes carry children; every check of "may this hold items" goes through
  // this.
  bool holds_items() const { return kind == Kind::Menu || kind == Kind::Submenu; }
  // A Predefined node whose name is "Separator"; it has no text, accelerator or handler.
  bool separator() const { return kind == Kind::Predefined && predefined == "Separator"; }
};

// A menu of build_menu(): destroyed, and the reference it was built with let go.
inline void drop_menu(GtkWidget* menu) {
  // A null menu is accepted, so callers may pass a tray's empty built field as is.
  if (!menu) return;
  // Destroying tears the menu and its item widgets down; the unref then gives back the reference
  // build_menu took with g_object_ref_sink.
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

// One tray icon made by a page, kept in the registry's trays_ under its rid; built is rebuilt from
// menu by every refresh.
struct PageTray {
  std::uint32_t rid = 0;
  std::string id;
  std::string owner;
  std::unique_ptr<TrayIcon> icon;
  std::shared_ptr<MenuNode> menu;
  GtkWidget* built = nullptr;  // the GtkMenu the icon shows

  ~PageTray() {
    // The icon is let go before the menu widget that was handed to it.
    icon.reset();
    drop_menu(built);
  }
};

namespace {
using Kind = MenuNode::Kind;
using R = Result<json>;

// Submenus deeper than this are shown empty: building recurses.
constexpr int kMaxDepth = 16;

// Serves both directions: menu_new parses a page's "kind" text through it, and kind_name turns a
// Kind back into that text for replies and error messages.
constexpr std::pair<const char*, Kind> kKinds[] = {
    {"Menu", Kind::Menu},   {"Submenu", Kind::Submenu}, {"MenuItem", Kind::Item},
    {"Check", Kind::Check}, {"Icon", Kind::Icon},       {"Predefined", Kind::Predefined},
};

// One stock item: the name a page gives, the label shown, and the WebKit editing command it runs.
struct Predefined {
  const char* name;
  const char* label;
  const char* editing_command;  // nullptr: a separator
};
// Lookups scan in order and stop at the first matching name.
constexpr Predefined kPredefined[] = {
    {"Separator", "", nullptr},
    {"Undo", "Undo", WEBKIT_EDITING_COMMAND_UNDO},
    {"Redo", "Redo", WEBKIT_EDITING_COMMAND_REDO},
    {"Cut", "Cut", WEBKIT_EDITING_COMMAND_CUT},
    {"Copy", "Copy", WEBKIT_EDITING_COMMAND_COPY},
    {"Paste", "Paste", WEBKIT_EDITING_COMMAND_PASTE},
    {"SelectAll", "Select All", WEBKIT_EDITING_COMMAND_SELECT_ALL},
};

// Null for any name not in the table; menu_new turns that into an invalid-argument error.
const Predefined* predefined_named(std::string_view name) {
  for (const auto& p : kPredefined)
    if (name == p.name) return &p;
  return nullptr;
}

// Looks the Kind up in the same table used for parsing, so replies spell kinds exactly as pages
// must write them.
const char* kind_name(Kind k) {
  for (const auto& [name, kind] : kKinds)
    if (kind == k) return name;
  return "?";
}

// For a node with rid 7 and no id of its own this gives {"rid":7,"id":"7","kind":"Submenu"}; an
// empty pointer gives null, which is how "there was no previous bar" is answered.
json describe(const std::shared_ptr<MenuNode>& n) {
  if (!n) return nullptr;
  return json{{"rid", n->rid}, {"id", n->id}, {"kind", kind_name(n->kind)}};
}

// The registry is created on first use by AppGtk::page_menus().
PageMenus& menus(const MenuCall& c) { return c.app.page_menus(); }

// Readers of the arguments, with the bridge's wording; a null counts as
// left out.
CallArgs in(const MenuCall& c) { return CallArgs{c.args, c.key}; }
// The bridge's common wording for an argument of the wrong type.
std::string bad(const MenuCall& c, const char* key, const char* expected) { return in(c).invalid(key, expected); }
std::string missing(const MenuCall& c, const char* key) { return in(c).missing(key); }
// A key that is present but null counts as absent, so {"icon": null} behaves exactly like leaving
// "icon" out.
const json* arg(const MenuCall& c, const char* key) {
  auto it = c.args.find(key);
  return it == c.args.end() || it->is_null() ? nullptr : &*it;
}
// Absence is reported here as missing; a present value of the wrong type is reported by
// CallArgs::string.
Result<std::string> text_arg(const MenuCall& c, const char* key) {
  if (!arg(c, key)) return Result<std::string>::fail(missing(c, key));
  return in(c).string(key);
}
// A text that may be left out (or null): "" then.
Result<std::string> optional_text_arg(const MenuCall& c, const char* key) {
  return arg(c, key) ? text_arg(c, key) : std::string();
}
// Only a JSON boolean passes; 0 and 1 are rejected as not true or false.
Result<bool> bool_arg(const MenuCall& c, const char* key) {
  const json* v = arg(c, key);
  if (!v) return Result<bool>::fail(missing(c, key));
  if (!v->is_boolean()) return Result<bool>::fail(bad(c, key, "true or false"));
  return v->get<bool>();
}
// The range and type of the number are checked by CallArgs::rid.
Result<std::uint32_t> rid_arg(const MenuCall& c, const char* key = "rid") {
  if (!arg(c, key)) return Result<std::uint32_t>::fail(missing(c, key));
  return in(c).rid(key);
}
// Resolves through the registry only, so a node that was closed or forgotten fails here even while
// a bar or tray still shows it.
Result<std::shared_ptr<MenuNode>> node_arg(const MenuCall& c, const char* key = "rid") {
  using NR = Result<std::shared_ptr<MenuNode>>;
  auto rid = rid_arg(c, key);
  if (!rid) return NR::fail(rid.error());
  auto n = menus(c).node(*rid);
  if (!n) return NR::fail("no menu or menu item with resource id " + std::to_string(*rid));
  return n;
}
// Fails for any item that is not a Menu or Submenu, e.g. "the Check 9 holds no items".
Result<std::shared_ptr<MenuNode>> holder_arg(const MenuCall& c) {
  auto n = node_arg(c);
  if (n && !(*n)->holds_items())
    return Result<std::shared_ptr<MenuNode>>::fail("the " + std::string(kind_name((*n)->kind)) +
                                                   " " + std::to_string((*n)->rid) + " holds no items");
  return n;
}
// The image is copied out of the app's store, so later changes there do not reach the node or
// tray.
Result<RgbaImage> image_arg(const MenuCall& c, const char* key) {
  auto rid = rid_arg(c, key);
  if (!rid) return Result<RgbaImage>::fail(rid.error());
  const RgbaImage* image = c.app.image(*rid);
  if (!image) return Result<RgbaImage>::fail("no image with resource id " + std::to_string(*rid));
  if (!well_formed(*image)) return Result<RgbaImage>::fail("the image " + std::to_string(*rid) + " is empty");
  return *image;
}
// No accelerator argument yields an empty optional, which menu:set_accelerator stores and so
// clears the shortcut.
Result<std::optional<Shortcut>> accelerator_arg(const MenuCall& c) {
  using AR = Result<std::optional<Shortcut>>;
  const json* v = arg(c, "accelerator");
  if (!v) return std::optional<Shortcut>();
  if (!v->is_string()) return AR::fail(bad(c, "accelerator", "an accelerator such as \"Ctrl+Shift+K\""));
  auto parsed = parse_accelerator(v->get<std::string>());
  if (!parsed) return AR::fail("invalid accelerator '" + v->get<std::string>() + "': " + parsed.error());
  return std::optional<Shortcut>(*parsed);
}

// Whether `inner` is `outer` or lies somewhere inside it (no recursion: a
// page may nest deeply).
bool contains(const std::shared_ptr<MenuNode>& inner, const MenuNode* outer) {
  // An explicit stack instead of recursion; the seen set makes a subtree shared by many parents be
  // walked only once.
  std::vector<const MenuNode*> todo{inner.get()};
  std::unordered_set<const MenuNode*> seen;
  while (!todo.empty()) {
    const MenuNode* n = todo.back();
    todo.pop_back();
    // Finding outer inside inner means the insertion would make a loop; e.g. putting Submenu A
    // into its own child B is refused.
    if (n == outer) return true;
    if (!seen.insert(n).second) continue;
    for (const auto& child : n->items) todo.push_back(child.get());
  }
  return false;
}

// The items of "items" (a list of resource ids), checked to fit into `into`.
Result<std::vector<std::shared_ptr<MenuNode>>> items_arg(const MenuCall& c, const MenuNode& into) {
  using IR = Result<std::vector<std::shared_ptr<MenuNode>>>;
  // Every entry is checked before anything is returned, so one bad id rejects the whole list and
  // nothing is inserted.
  const json* v = arg(c, "items");
  if (!v) return IR::fail(missing(c, "items"));
  if (!v->is_array()) return IR::fail(bad(c, "items", "a list of menu item resource ids"));
  std::vector<std::shared_ptr<MenuNode>> out;
  for (const auto& e : *v) {
    // Rejects negatives, fractions and anything above 32 bits; e.g. -1 or 4294967296 fail before
    // any lookup.
    if (!e.is_number_unsigned() || e.get<std::uint64_t>() > UINT32_MAX)
      return IR::fail(bad(c, "items", "a list of menu item resource ids"));
    auto n = menus(c).node(e.get<std::uint32_t>());
    if (!n) return IR::fail("no menu item with resource id " + std::to_string(e.get<std::uint64_t>()));
    // A root Menu cannot be nested; a Submenu wrapping the same items can.
    if (n->kind == Kind::Menu) return IR::fail("a Menu cannot be an item; a Submenu can");
    if (contains(n, &into))
      return IR::fail("the item " + std::to_string(n->rid) + " holds the menu it would go into");
    out.push_back(std::move(n));
  }
  return out;
}

// Shared by menu:append (end), menu:prepend (start) and menu:insert (at "position").
R add_items(const MenuCall& c, bool at_start, bool at_position) {
  auto menu = holder_arg(c);
  if (!menu) return R::fail(menu.error());
  auto items = items_arg(c, **menu);
  if (!items) return R::fail(items.error());
  auto& list = (*menu)->items;
  std::size_t at = at_start ? 0 : list.size();
  if (at_position) {
    const json* p = arg(c, "position");
    if (!p) return R::fail(missing(c, "position"));
    if (!p->is_number_unsigned()) return R::fail(bad(c, "position", "a position in the menu"));
    // Position equal to the size is allowed and appends; with 3 items, 3 appends and 4 fails.
    if (p->get<std::uint64_t>() > list.size())
      return R::fail("position " + std::to_string(p->get<std::uint64_t>()) + " is past the end of the menu (" +
                     std::to_string(list.size()) + " items)");
    at = p->get<std::size_t>();
  }
  // The same node may be inserted more than once, or into several menus; each place shows it.
  list.insert(list.begin() + std::ptrdiff_t(at), items->begin(), items->end());
  // Rebuilds every bar and tray menu so the shown widgets follow the model.
  menus(c).refresh();
  return json(nullptr);
}

// The item of the call, checked to have the property asked about.
Result<std::shared_ptr<MenuNode>> item_with(const MenuCall& c, const char* what,
                                            bool (*has)(const MenuNode&)) {
  // Resolves the item first and only then checks it has the property, so an unknown rid fails
  // before a wrong kind does.
  auto n = node_arg(c);
  if (n && !has(**n)) {
    // Gives messages such as "a separator has no text" or "a Check has no icon".
    std::string which = (*n)->separator() ? "a separator" : std::string("a ") + kind_name((*n)->kind);
    return Result<std::shared_ptr<MenuNode>>::fail(which + " has no " + what);
  }
  return n;
}
// Every kind but root Menus and separators, so a Submenu has text and can be disabled.
bool has_text(const MenuNode& n) { return n.kind != Kind::Menu && !n.separator(); }
// Only leaf items take a shortcut; Menus, Submenus and separators do not.
bool has_accelerator(const MenuNode& n) { return !n.holds_items() && !n.separator(); }
bool has_check(const MenuNode& n) { return n.kind == Kind::Check; }
bool has_icon(const MenuNode& n) { return n.kind == Kind::Icon; }

// A property of the call's item.
template <class Get>
R read_item(const MenuCall& c, const char* what, bool (*has)(const MenuNode&), Get get) {
  // Fails with item_with's message, or returns whatever get builds from the node.
  auto n = item_with(c, what, has);
  if (!n) return R::fail(n.error());
  return get(**n);
}

// A change of the call's item to a value read from the arguments; every
// place that shows it follows.
template <class Value, class Set>
R change_item(const MenuCall& c, const char* what, bool (*has)(const MenuNode&), Value value, Set set) {
  // The item is checked before the value is read, so a wrong kind is reported even if the value is
  // also bad; on any failure nothing is changed or refreshed.
  auto n = item_with(c, what, has);
  if (!n) return R::fail(n.error());
  auto v = value();
  if (!v) return R::fail(v.error());
  set(**n, std::move(*v));
  menus(c).refresh();
  return json(nullptr);
}

// The message for operations with no Linux counterpart, naming the operation key.
std::string unavailable(const MenuCall& c, const std::string& why) {
  return "Command " + c.key + " is not available on Linux: " + why;
}

// Registers the node at once so its id can be its decimal rid; used only for the stock default
// menu.
std::shared_ptr<MenuNode> make(const MenuCall& c, Kind kind, std::string text, std::string predefined = "") {
  auto n = std::make_shared<MenuNode>();
  n->kind = kind;
  n->text = std::move(text);
  n->predefined = std::move(predefined);
  menus(c).add(n, c.caller.label());
  n->id = std::to_string(n->rid);
  return n;
}

// All arguments are checked before the node is registered, so a failed call leaves no rid taken
// and nothing in the registry.
R menu_new(const MenuCall& c) {
  auto kind_text = text_arg(c, "kind");
  if (!kind_text) return R::fail(kind_text.error());
  std::optional<Kind> kind;
  for (const auto& [name, k] : kKinds)
    if (*kind_text == name) kind = k;
  if (!kind) return R::fail(bad(c, "kind", "Menu, Submenu, MenuItem, Check, Icon or Predefined"));
  auto n = std::make_shared<MenuNode>();
  n->kind = *kind;
  // For a Predefined node the stock table supplies the name and label; "item" must name one of its
  // entries.
  if (*kind == Kind::Predefined) {
    auto which = text_arg(c, "item");
    if (!which) return R::fail(which.error());
    const Predefined* p = predefined_named(*which);
    if (!p) return R::fail(bad(c, "item", "Separator, Undo, Redo, Cut, Copy, Paste or SelectAll"));
    n->predefined = p->name;
    n->text = p->label;
  }
  if (has_text(*n)) {
    // Text is required for every text-bearing kind except Predefined, where a given "text" only
    // overrides the stock label.
    if (arg(c, "text") || *kind != Kind::Predefined) {
      auto text = text_arg(c, "text");
      if (!text) return R::fail(text.error());
      n->text = *text;
    }
  }
  // Left out, the node keeps its default of enabled.
  if (arg(c, "enabled")) {
    auto on = bool_arg(c, "enabled");
    if (!on) return R::fail(on.error());
    n->enabled = *on;
  }
  if (*kind == Kind::Check && arg(c, "checked")) {
    auto on = bool_arg(c, "checked");
    if (!on) return R::fail(on.error());
    n->checked = *on;
  }
  if (*kind == Kind::Icon && arg(c, "icon")) {
    auto icon = image_arg(c, "icon");
    if (!icon) return R::fail(icon.error());
    n->icon = std::move(*icon);
  }
  // A leaf with no "accelerator" simply has none; a malformed one fails the call.
  if (has_accelerator(*n)) {
    auto accel = accelerator_arg(c);
    if (!accel) return R::fail(accel.error());
    n->accelerator = *accel;
  }
  std::vector<std::shared_ptr<MenuNode>> items;
  // "items" is read only for Menu and Submenu and ignored for other kinds.
  if (n->holds_items() && arg(c, "items")) {
    auto listed = items_arg(c, *n);
    if (!listed) return R::fail(listed.error());
    items = std::move(*listed);
  }
  std::string id;
  // Page ids are not checked for uniqueness among menus; menu:get then answers with the first
  // child that matches.
  if (arg(c, "id")) {
    auto given = text_arg(c, "id");
    if (!given) return R::fail(given.error());
    if (given->empty()) return R::fail(bad(c, "id", "a non-empty string"));
    id = *given;
  }
  n->items = std::move(items);
  menus(c).add(n, c.caller.label());
  // The id falls back to the rid, which exists only after add.
  n->id = id.empty() ? std::to_string(n->rid) : id;
  return describe(n);
}

// Builds a root Menu holding one "Edit" Submenu with seven stock items, registering nine nodes in
// all, each with its rid as id; it does not install the menu as a bar.
R menu_create_default(const MenuCall& c) {
  auto edit = make(c, Kind::Submenu, "Edit");
  for (const char* name : {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"})
    edit->items.push_back(make(c, Kind::Predefined, predefined_named(name)->label, name));
  auto menu = make(c, Kind::Menu, "");
  menu->items.push_back(edit);
  return describe(menu);
}

// Removes either the child at "position" (menu:remove_at) or the child named by "item"
// (menu:remove).
R menu_remove(const MenuCall& c, bool at_position) {
  auto menu = holder_arg(c);
  if (!menu) return R::fail(menu.error());
  auto& list = (*menu)->items;
  if (at_position) {
    const json* p = arg(c, "position");
    if (!p) return R::fail(missing(c, "position"));
    if (!p->is_number_unsigned()) return R::fail(bad(c, "position", "a position in the menu"));
    // A position past the end is not an error; the call answers null and changes nothing.
    if (p->get<std::uint64_t>() >= list.size()) return json(nullptr);
    // A copy of the pointer keeps the removed node alive long enough to describe it.
    auto gone = list[p->get<std::size_t>()];
    list.erase(list.begin() + p->get<std::ptrdiff_t>());
    menus(c).refresh();
    return describe(gone);
  }
  auto item = node_arg(c, "item");
  if (!item) return R::fail(item.error());
  // If the item is listed several times only the first occurrence goes.
  auto it = std::find(list.begin(), list.end(), *item);
  if (it == list.end())
    return R::fail("the item " + std::to_string((*item)->rid) + " is not in the menu " +
                   std::to_string((*menu)->rid));
  list.erase(it);
  menus(c).refresh();
  return json(nullptr);
}

// Turns a Status into the bridge's answer: null on success, its error otherwise.
R done(const Status& s) { return s ? R(json(nullptr)) : R::fail(s.error()); }

// The window named by "label", else the caller's own.
Result<std::shared_ptr<WindowGtk>> window_arg(const MenuCall& c) {
  using WR = Result<std::shared_ptr<WindowGtk>>;
  // With no "label" the caller's own window is used.
  auto label = arg(c, "label") ? text_arg(c, "label") : c.caller.label();
  if (!label) return WR::fail(label.error());
  auto window = c.app.window_gtk(*label);
  // A window that is known but no longer alive counts as not found.
  if (!window || !window->alive()) return WR::fail("window not found: " + *label);
  return window;
}

R menu_popup(const MenuCall& c) {
  auto menu = holder_arg(c);
  if (!menu) return R::fail(menu.error());
  auto window = window_arg(c);
  if (!window) return R::fail(window.error());
  GtkWidget* w = GTK_WIDGET((*window)->gtk_window());
  // A popup needs a mapped window to attach to and position on.
  if (!gtk_widget_get_mapped(w)) return R::fail("the window " + (*window)->label() + " is not shown");
  int x = 0, y = 0;
  if (const json* at = arg(c, "at")) {
    // Non-numbers, NaN and values beyond ±100000 fail; a fraction is truncated toward zero, so
    // 12.7 becomes 12 and -0.5 becomes 0.
    auto coordinate = [&](const char* name) -> std::optional<int> {
      auto v = at->is_object() ? at->find(name) : at->end();
      if (v == at->end() || !v->is_number()) return std::nullopt;
      const double d = v->get<double>();
      if (!(d >= -100000 && d <= 100000)) return std::nullopt;
      return int(d);
    };
    auto ax = coordinate("x"), ay = coordinate("y");
    // Both coordinates must be valid; {"x": 5} alone is rejected.
    if (!ax || !ay) return R::fail(bad(c, "at", "a point {x, y} in the window"));
    x = *ax;
    y = *ay;
  } else {
    // Where the pointer is, kept inside the window.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w));
    // Without a pointer device x and y stay 0, the window's top-left corner.
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
      gdk_window_get_device_position(gtk_widget_get_window(w), pointer, &x, &y, nullptr);
    // For an 800-pixel-wide window x ends in 0..799; a pointer 30 pixels left of the window gives
    // 0.
    x = std::clamp(x, 0, std::max(0, gtk_widget_get_allocated_width(w) - 1));
    y = std::clamp(y, 0, std::max(0, gtk_widget_get_allocated_height(w) - 1));
  }
  // The point is in the page's coordinates; popup moves it into the window's.
  return done(menus(c).popup(*menu, **window, x, y));
}

// No "rid" takes the bar away.
R menu_set_as_bar(const MenuCall& c, bool app_wide) {
  // Stays null when no "rid" is given, which clears the bar.
  std::shared_ptr<MenuNode> menu;
  if (arg(c, "rid")) {
    auto n = node_arg(c);
    if (!n) return R::fail(n.error());
    // Only a root Menu may be a bar; a Submenu is refused.
    if ((*n)->kind != Kind::Menu) return R::fail("only a Menu can be a menu bar");
    menu = *n;
  }
  // Answers with the previous app-wide bar, or null when there was none.
  if (app_wide) return describe(menus(c).set_app_menu(menu, c.caller.label()));
  auto window = window_arg(c);
  if (!window) return R::fail(window.error());
  // A window bar set to null still counts as set: bar_of returns that null, so the window shows no
  // bar even when an app-wide one exists.
  return describe(menus(c).set_window_menu(**window, menu, c.caller.label()));
}

// The tray icon of the call.
Result<PageTray*> tray_arg(const MenuCall& c) {
  // Looks the tray up by its rid, not by its page id.
  auto rid = rid_arg(c);
  if (!rid) return Result<PageTray*>::fail(rid.error());
  PageTray* t = menus(c).tray(*rid);
  if (!t) return Result<PageTray*>::fail("no tray icon with resource id " + std::to_string(*rid));
  return t;
}

// Without "icon" the program's configured default icon is used, if it is well formed; otherwise
// the call fails.
Result<RgbaImage> tray_image(const MenuCall& c) {
  if (arg(c, "icon")) return image_arg(c, "icon");
  const auto& fallback = c.app.config().default_icon;
  if (fallback && well_formed(*fallback)) return *fallback;
  return Result<RgbaImage>::fail("the program has no icon of its own; give one");
}

// No "menu" argument takes the tray's menu away; a given one must hold items.
Status set_tray_menu(const MenuCall& c, PageTray& t) {
  std::shared_ptr<MenuNode> menu;
  if (arg(c, "menu")) {
    auto n = node_arg(c, "menu");
    if (!n) return Status::fail(n.error());
    if (!(*n)->holds_items()) return Status::fail("a tray icon's menu must be a Menu or a Submenu");
    menu = *n;
  }
  t.menu = std::move(menu);
  // refresh rebuilds the GTK menu of every tray, this one included.
  menus(c).refresh();
  return {};
}


// Resolves the call's tray and hands it to f, or fails with tray_arg's message.
template <class F>
R with_tray(const MenuCall& c, F f) {
  auto t = tray_arg(c);
  if (!t) return R::fail(t.error());
  return f(**t);
}

// A change of the call's tray icon to a value read from the arguments.
template <class Value, class Set>
R change_tray(const MenuCall& c, Value value, Set set) {
  // The tray is resolved before the value is read, so an unknown rid is reported first.
  return with_tray(c, [&](PageTray& t) {
    auto v = value();
    if (!v) return R::fail(v.error());
    return set(t, std::move(*v));
  });
}

// The id, image, title and tooltip are all checked before the tray is registered; from
// registration on, any failure removes it again.
R tray_new(const MenuCall& c) {
  PageMenus& m = menus(c);
  std::string id;
  if (arg(c, "id")) {
    auto given = text_arg(c, "id");
    if (!given) return R::fail(given.error());
    if (given->empty()) return R::fail(bad(c, "id", "a non-empty string"));
    // A page-given id must be unused by every existing tray.
    if (m.tray_by_id(*given)) return R::fail("a tray icon with id " + *given + " exists");
    id = *given;
  }
  auto image = tray_image(c);
  if (!image) return R::fail(image.error());
  // The title defaults to the configured product name.
  std::string title = c.app.config().product_name;
  std::optional<std::string> tooltip;
  if (arg(c, "title")) {
    auto given = text_arg(c, "title");
    if (!given) return R::fail(given.error());
    title = *given;
  }
  if (arg(c, "tooltip")) {
    auto given = text_arg(c, "tooltip");
    if (!given) return R::fail(given.error());
    tooltip = *given;
  }
  auto tray = std::make_unique<PageTray>();
  PageTray& t = *tray;
  t.owner = c.caller.label();
  // Registered before the icon is made so its rid can be part of the icon's bus name.
  const std::uint32_t rid = m.add_tray(std::move(tray));
  // A made-up id must not be one a page gave.
  t.id = id;
  // With rid 12 and no id given, "tray-12" is tried, then "tray-12-2", "tray-12-3" and so on until
  // looking the id up finds this tray; a page-given id skips the loop.
  for (int n = 1; t.id.empty() || (id.empty() && m.tray_by_id(t.id) != &t); ++n)
    t.id = "tray-" + std::to_string(rid) + (n > 1 ? "-" + std::to_string(n) : "");
  // The bus name of an indicator allows letters, digits and '_' only.
  t.icon = std::make_unique<TrayIcon>(c.app.config().app_id + "_page_tray_" + std::to_string(rid), "");
  // Undoes the registration, so a failed tray:new leaves no tray behind.
  auto fail = [&](const std::string& text) {
    m.remove_tray(rid);
    return R::fail(text);
  };
  // The icon folder is set before the first show.
  if (arg(c, "tempDirPath")) {
    auto dir = text_arg(c, "tempDirPath");
    if (!dir) return fail(dir.error());
    if (auto s = t.icon->set_icon_parent(*dir); !s) return fail(s.error());
  }
  // The menu is attached before the icon is shown.
  if (auto s = set_tray_menu(c, t); !s) return fail(s.error());
  if (auto s = t.icon->show(*image, title); !s) return fail(s.error());
  // An indicator has no tooltip; its title stands for it.
  if (tooltip) t.icon->set_tooltip(*tooltip);
  if (arg(c, "menuOnLeftClick")) {
    auto on = bool_arg(c, "menuOnLeftClick");
    if (!on) return fail(on.error());
    if (auto s = t.icon->set_menu_on_left_click(*on); !s) return fail(s.error());
  }
  AppGtk* app = &c.app;
  std::string tray_id = t.id;
  // Captures the app and a copy of the id rather than the tray, and reports the mouse button the
  // icon passes.
  t.icon->on_click = [app, tray_id](const char* button) {
    json payload{{"id", tray_id}, {"type", "Click"}, {"button", button}};
    app->deliver_event("", "tray-icon-event", payload.dump());
  };
  return json{{"rid", rid}, {"id", t.id}};
}

// Maps each operation key to its handler; page_menu_operations() hands this table to the bridge.
const std::vector<std::pair<std::string_view, MenuOpFn>> kOperations = {
    {"menu:new", menu_new},
    {"menu:create_default", menu_create_default},
    {"menu:append", [](const MenuCall& c) { return add_items(c, false, false); }},
    {"menu:prepend", [](const MenuCall& c) { return add_items(c, true, false); }},
    {"menu:insert", [](const MenuCall& c) { return add_items(c, false, true); }},
    {"menu:remove", [](const MenuCall& c) { return menu_remove(c, false); }},
    {"menu:remove_at", [](const MenuCall& c) { return menu_remove(c, true); }},
    {"menu:items", [](const MenuCall& c) -> R {
       // Lists the direct children only, each as describe() gives it.
       auto menu = holder_arg(c);
       if (!menu) return R::fail(menu.error());
       json list = json::array();
       for (const auto& n : (*menu)->items) list.push_back(describe(n));
       return list;
     }},
    {"menu:get", [](const MenuCall& c) -> R {
       // Searches direct children only and answers the first one whose id matches, or null.
       auto menu = holder_arg(c);
       if (!menu) return R::fail(menu.error());
       auto id = text_arg(c, "id");
       if (!id) return R::fail(id.error());
       for (const auto& n : (*menu)->items)
         if (n->id == *id) return describe(n);
       return json(nullptr);
     }},
    {"menu:popup", menu_popup},
    {"menu:set_as_app_menu", [](const MenuCall& c) { return menu_set_as_bar(c, true); }},
    {"menu:set_as_window_menu", [](const MenuCall& c) { return menu_set_as_bar(c, false); }},
    {"menu:set_as_windows_menu", [](const MenuCall& c) -> R {
       // Refused with an explanation rather than ignored.
       return R::fail(unavailable(c, "the menu bar's own Window menu is a macOS notion"));
     }},
    {"menu:set_as_help_menu", [](const MenuCall& c) -> R {
       return R::fail(unavailable(c, "the menu bar's own Help menu is a macOS notion"));
     }},
    {"menu:text", [](const MenuCall& c) {
       // Fails for root Menus and separators, which carry no text.
       return read_item(c, "text", has_text, [](const MenuNode& n) { return json(n.text); });
     }},
    {"menu:set_text", [](const MenuCall& c) {
       return change_item(c, "text", has_text, [&] { return text_arg(c, "text"); },
                          [](MenuNode& n, std::string v) { n.text = std::move(v); });
     }},
    {"menu:is_enabled", [](const MenuCall& c) {
       return read_item(c, "enabled state", has_text, [](const MenuNode& n) { return json(n.enabled); });
     }},
    {"menu:set_enabled", [](const MenuCall& c) {
       // Uses has_text, so root Menus and separators cannot be disabled.
       return change_item(c, "enabled state", has_text, [&] { return bool_arg(c, "enabled"); },
                          [](MenuNode& n, bool v) { n.enabled = v; });
     }},
    {"menu:set_accelerator", [](const MenuCall& c) {
       // Leaving out "accelerator" clears the shortcut.
       return change_item(c, "accelerator", has_accelerator, [&] { return accelerator_arg(c); },
                          [](MenuNode& n, std::optional<Shortcut> v) { n.accelerator = v; });
     }},
    {"menu:is_checked", [](const MenuCall& c) {
       return read_item(c, "check mark", has_check, [](const MenuNode& n) { return json(n.checked); });
     }},
    {"menu:set_checked", [](const MenuCall& c) {
       return change_item(c, "check mark", has_check, [&] { return bool_arg(c, "checked"); },
                          [](MenuNode& n, bool v) { n.checked = v; });
     }},
    {"menu:set_icon", [](const MenuCall& c) {
       // No icon argument takes the icon away.
       auto icon = [&]() -> Result<std::optional<RgbaImage>> {
         // No image and null alike clear the icon.
         if (!arg(c, "icon")) return std::optional<RgbaImage>();
         auto image = image_arg(c, "icon");
         if (!image) return Result<std::optional<RgbaImage>>::fail(image.error());
         return std::optional<RgbaImage>(std::move(*image));
       };
       return change_item(c, "icon", has_icon, icon,
                          [](MenuNode& n, std::optional<RgbaImage> v) { n.icon = std::move(v); });
     }},

    {"tray:new", tray_new},
    {"tray:get_by_id", [](const MenuCall& c) -> R {
       // Answers the tray's rid, or null when no tray has that id.
       auto id = text_arg(c, "id");
       if (!id) return R::fail(id.error());
       PageTray* t = menus(c).tray_by_id(*id);
       return t ? json(t->rid) : json(nullptr);
     }},
    {"tray:remove_by_id", [](const MenuCall& c) -> R {
       // Unlike tray:get_by_id, an unknown id is an error here.
       auto id = text_arg(c, "id");
       if (!id) return R::fail(id.error());
       PageTray* t = menus(c).tray_by_id(*id);
       if (!t) return R::fail("no tray icon with id " + *id);
       menus(c).remove_tray(t->rid);
       return json(nullptr);
     }},
    {"tray:set_icon", [](const MenuCall& c) {
       // Without "icon" this falls back to the default icon rather than clearing it.
       return with_tray(c, [&](PageTray& t) {
         auto image = tray_image(c);
         if (!image) return R::fail(image.error());
         return done(t.icon->set_icon(*image));
       });
     }},
    {"tray:set_menu", [](const MenuCall& c) {
       // Answers with set_tray_menu's status.
       return with_tray(c, [&](PageTray& t) { return done(set_tray_menu(c, t)); });
     }},
    {"tray:set_tooltip", [](const MenuCall& c) {
       // A missing tooltip becomes the empty string; an indicator-backed icon refuses the call
       // outright.
       return change_tray(c, [&] { return optional_text_arg(c, "tooltip"); }, [&](PageTray& t, std::string text) {
         if (t.icon->uses_indicator())
           return R::fail(unavailable(c, "an indicator of a StatusNotifier host shows no tooltip; its title names it"));
         t.icon->set_tooltip(text);
         return R(json(nullptr));
       });
     }},
    {"tray:set_title", [](const MenuCall& c) {
       // A missing title becomes the empty string.
       return change_tray(c, [&] { return optional_text_arg(c, "title"); }, [](PageTray& t, std::string text) {
         t.icon->set_title(text);
         return R(json(nullptr));
       });
     }},
    {"tray:set_visible", [](const MenuCall& c) {
       // "visible" is required and must be a boolean.
       return change_tray(c, [&] { return bool_arg(c, "visible"); }, [](PageTray& t, bool on) {
         t.icon->set_visible(on);
         return R(json(nullptr));
       });
     }},
    {"tray:set_show_menu_on_left_click", [](const MenuCall& c) {
       // The icon's own refusal comes back as an unavailable-on-Linux error.
       return change_tray(c, [&] { return bool_arg(c, "onLeftClick"); }, [&](PageTray& t, bool on) {
         auto s = t.icon->set_menu_on_left_click(on);
         return s ? R(json(nullptr)) : R::fail(unavailable(c, s.error()));
       });
     }},
    {"tray:set_icon_as_template", [](const MenuCall& c) -> R {
       // Always refused on Linux.
       return R::fail(unavailable(c, "template icons are a macOS notion"));
     }},
    {"tray:set_temp_dir_path", [](const MenuCall& c) {
       return with_tray(c, [&](PageTray& t) {
         // No path: the temporary folder again.
         auto given = optional_text_arg(c, "path");
         if (!given) return R::fail(given.error());
         // An empty path is treated as no path.
         return done(t.icon->set_icon_parent(given->empty() ? g_get_tmp_dir() : *given));
       });
     }},
};

// One per activatable widget, freed by the signal's destroy notify when the widget goes. The
// weak_ptr keeps the widget from holding the model alive; if the node is already gone, activation
// does nothing.
struct ItemHandler {
  PageMenus* menus;
  AppGtk* app;
  std::weak_ptr<MenuNode> node;
  std::string where;  // the label of the window it is shown over, "" = none
};

// Prefers the window the menu was shown over; tray menus have none, so the first live window with
// toplevel focus is used, else null and the stock item does nothing.
WebKitWebView* editing_view(AppGtk& app, const std::string& where) {
  if (auto w = app.window_gtk(where); w && w->alive()) return w->view();
  for (const auto& w : app.windows_gtk())
    if (w->alive() && gtk_window_has_toplevel_focus(w->gtk_window())) return w->view();
  return nullptr;
}

// Stock items run their editing command and send no event; every other item reports its id to the
// pages.
void on_item_activate(GtkMenuItem* mi, gpointer data) {
  auto* h = static_cast<ItemHandler*>(data);
  auto node = h->node.lock();
  if (!node) return;
  if (node->kind == Kind::Predefined) {
    const Predefined* p = predefined_named(node->predefined);
    // The Separator entry has no command, so nothing is run for it.
    if (WebKitWebView* view = p && p->editing_command ? editing_view(*h->app, h->where) : nullptr)
      webkit_web_view_execute_editing_command(view, p->editing_command);
    return;
  }
  if (node->kind == Kind::Check) {
    // The model takes the state the widget has just toggled to.
    node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(mi));
    // Other places that show the item learn its new state, once this
    // widget is done with its signal.
    PageMenus* menus = h->menus;
    // refresh destroys and rebuilds the very widget emitting this signal, so it is deferred to an
    // idle pass.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer p) -> gboolean {
                      static_cast<PageMenus*>(p)->refresh();
                      return G_SOURCE_REMOVE;
                    }, menus, nullptr);
  }
  // The payload is the id as a JSON string, e.g. "\"7\"".
  h->app->deliver_event("", "menu-event", json(node->id).dump());
}

// Alt maps to GDK's MOD1; e.g. kCtrl|kShift gives GDK_CONTROL_MASK|GDK_SHIFT_MASK.
GdkModifierType gdk_modifiers(std::uint32_t m) {
  int out = 0;
  if (m & kCtrl) out |= GDK_CONTROL_MASK;
  if (m & kShift) out |= GDK_SHIFT_MASK;
  if (m & kAlt) out |= GDK_MOD1_MASK;
  if (m & kSuper) out |= GDK_SUPER_MASK;
  return GdkModifierType(out);
}

}  // namespace

// The bridge looks operation keys up in this table.
const std::vector<std::pair<std::string_view, MenuOpFn>>& page_menu_operations() { return kOperations; }

PageMenus::PageMenus(AppGtk& app) : app_(app) {}

// Created on first use and kept until the app's deleter runs.
PageMenus& AppGtk::page_menus() {
  if (!page_menus_) page_menus_.reset(new PageMenus(*this));
  return *page_menus_;
}

// Neither makes the registry: most runs never build a page menu.
void AppGtk::forget_page_menus(const std::string& label) {
  // Does nothing when the registry was never created.
  if (page_menus_) page_menus_->forget_page(label);
}

// False when the registry was never created or no node or tray has that rid.
bool AppGtk::close_page_menu(std::uint32_t rid) { return page_menus_ && page_menus_->close(rid); }

// Keeps PageMenus' destruction in this file, where the type is complete.
void AppGtk::EndPageMenus::operator()(PageMenus* menus) const { delete menus; }

// Trays are let go first; the accelerator groups held per window are then unreferenced.
PageMenus::~PageMenus() {
  // The bars go with their windows.
  trays_.clear();
  for (auto& [label, group] : accels_) g_object_unref(group);
}

// Null for an unknown, closed or forgotten rid.
std::shared_ptr<MenuNode> PageMenus::node(std::uint32_t rid) const {
  auto it = nodes_.find(rid);
  return it == nodes_.end() ? nullptr : it->second;
}

// Stamps the owning window's label, which forget_page matches on, and draws the rid from
// app_.new_rid(), the same source tray rids use.
std::uint32_t PageMenus::add(std::shared_ptr<MenuNode> node, const std::string& owner) {
  node->owner = owner;
  const std::uint32_t rid = node->rid = app_.new_rid();
  nodes_.emplace(rid, std::move(node));
  return rid;
}

// Null for an unknown rid.
PageTray* PageMenus::tray(std::uint32_t rid) const {
  auto it = trays_.find(rid);
  return it == trays_.end() ? nullptr : it->second.get();
}

// A linear scan that returns the first tray with that id.
PageTray* PageMenus::tray_by_id(const std::string& id) const {
  for (const auto& [rid, t] : trays_)
    if (t->id == id) return t.get();
  return nullptr;
}

// The rid is assigned here, overwriting any set before.
std::uint32_t PageMenus::add_tray(std::unique_ptr<PageTray> tray) {
  tray->rid = app_.new_rid();
  const std::uint32_t rid = tray->rid;
  trays_.emplace(rid, std::move(tray));
  return rid;
}

// True only if a tray with that rid existed.
bool PageMenus::remove_tray(std::uint32_t rid) { return trays_.erase(rid) > 0; }

// A closed menu stays where it is shown (those places hold it); only its id
// is gone.
bool PageMenus::close(std::uint32_t rid) { return nodes_.erase(rid) > 0 || remove_tray(rid); }

// Answers with the previous app-wide bar so the caller can report it.
std::shared_ptr<MenuNode> PageMenus::set_app_menu(std::shared_ptr<MenuNode> menu, const std::string& by) {
  auto before = std::exchange(app_menu_, Bar{std::move(menu), by});
  refresh();
  return before.menu;
}

std::shared_ptr<MenuNode> PageMenus::set_window_menu(WindowGtk& window, std::shared_ptr<MenuNode> menu,
                                                     const std::string& by) {
  // Keyed by window label; the entry is kept even when menu is null.
  auto before = std::exchange(window_menus_[window.label()], Bar{std::move(menu), by});
  refresh();
  return before.menu;
}

// What a page made goes with its document: the page that comes after it
// (reloaded, or after a lost web process) cannot reach it by id any more.
void PageMenus::forget_page(const std::string& label) {
  // Nodes leave the registry only; parents, bars and trays still holding them keep them alive.
  for (auto it = nodes_.begin(); it != nodes_.end();)
    it = it->second->owner == label ? nodes_.erase(it) : std::next(it);
  for (auto it = trays_.begin(); it != trays_.end();)
    it = it->second->owner == label ? trays_.erase(it) : std::next(it);
  bool changed = false;
  // Bars set by that page are dropped too, so its windows fall back to the app-wide bar or to
  // none.
  if (app_menu_.by == label) app_menu_ = {}, changed = true;
  for (auto it = window_menus_.begin(); it != window_menus_.end();)
    if (it->second.by == label) it = window_menus_.erase(it), changed = true;
    else ++it;
  // Widgets are rebuilt only when a bar actually changed.
  if (changed) refresh();
}

namespace {
// One build of a menu's widgets. A page may list one item in many places,
// so a small model can stand for a huge menu: the build stops at a bound.
struct Build {
  // State for one build: where is the window menus are shown over (null for trays), accel the
  // group shortcuts are added to.
  PageMenus& menus;
  AppGtk& app;
  WindowGtk* where;
  GtkAccelGroup* accel;
  // Shared by the whole build, submenus included; one item listed under 100 submenus of 100 items
  // each would hit the 5000 bound.
  std::size_t budget = 5000;  // items
};

// Declared ahead because fill and item_widget call each other.
void fill(Build& b, GtkWidget* shell, const MenuNode& menu, int depth);

GtkWidget* item_widget(Build& b, const std::shared_ptr<MenuNode>& n, int depth) {
  // Separators get no handler and no accelerator.
  if (n->separator()) return gtk_separator_menu_item_new();
  GtkWidget* mi;
  if (n->kind == Kind::Check) {
    mi = gtk_check_menu_item_new_with_label(n->text.c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mi), n->checked);
  } else if (n->kind == Kind::Icon) {
    mi = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    if (n->icon) {
      // The image is scaled to 16 by 16 regardless of its proportions.
      GdkPixbuf* full = pixbuf_of(*n->icon);
      GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 16, 16, GDK_INTERP_BILINEAR);
      gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(small), FALSE, FALSE, 0);
      g_object_unref(small);
      g_object_unref(full);
    }
    GtkWidget* label = gtk_accel_label_new(n->text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    // Ties the label to the item so the item's accelerator is shown beside the text.
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), mi);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(mi), box);
  } else {
    mi = gtk_menu_item_new_with_label(n->text.c_str());
  }
  gtk_widget_set_sensitive(mi, n->enabled);
  // Submenu items get a submenu but no activate handler and no accelerator.
  if (n->holds_items()) {
    GtkWidget* sub = gtk_menu_new();
    // Submenus share the build's group so their shortcuts are shown too.
    if (b.accel) gtk_menu_set_accel_group(GTK_MENU(sub), b.accel);
    // At depth 16 the submenu is attached empty.
    if (depth < kMaxDepth) fill(b, sub, *n, depth + 1);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), sub);
    return mi;
  }
  // Both build paths pass a group, so leaf accelerators are always added.
  if (n->accelerator && b.accel)
    gtk_widget_add_accelerator(mi, "activate", b.accel, n->accelerator->key,
                               gdk_modifiers(n->accelerator->modifiers), GTK_ACCEL_VISIBLE);
  // Records the window label, or "" for a tray menu.
  auto* handler = new ItemHandler{&b.menus, &b.app, n, b.where ? b.where->label() : ""};
  // The destroy notify frees the handler together with the signal connection.
  g_signal_connect_data(mi, "activate", G_CALLBACK(on_item_activate), handler,
                        [](gpointer p, GClosure*) { delete static_cast<ItemHandler*>(p); },
                        GConnectFlags(0));
  return mi;
}

// Each item costs one from the budget; at zero the rest of this level is skipped with a warning.
void fill(Build& b, GtkWidget* shell, const MenuNode& menu, int depth) {
  for (const auto& n : menu.items) {
    if (b.budget == 0) {
      log::write(log::Level::Warn, kShellLogTarget, "A menu of a page is too large to be shown whole");
      return;
    }
    --b.budget;
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), item_widget(b, n, depth));
  }
}
}  // namespace

// The caller owns the returned reference and frees it with drop_menu.
GtkWidget* PageMenus::build_menu(const std::shared_ptr<MenuNode>& menu, WindowGtk* where) {
  GtkWidget* shell = gtk_menu_new();
  // Sinking the floating reference gives the caller a full one that outlives destruction until
  // drop_menu's unref.
  g_object_ref_sink(shell);
  // A group of the menu's own, so accelerators are shown.
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(shell), accel);
  // The group is freed with the menu.
  g_object_set_data_full(G_OBJECT(shell), "kelvo-accel", accel, g_object_unref);
  Build b{*this, app_, where, accel};
  fill(b, shell, *menu, 0);
  gtk_widget_show_all(shell);
  return shell;
}

// The bar a window shows: its own, unless it has none set, then the app's.
std::shared_ptr<MenuNode> PageMenus::bar_of(const std::string& label) const {
  // A window entry, even one holding null, wins over the app-wide bar.
  auto it = window_menus_.find(label);
  return it != window_menus_.end() ? it->second.menu : app_menu_.menu;
}

// Tears down the window's previous bar and accelerator group, then builds them anew from bar_of;
// for a window that is gone only the bookkeeping is cleared.
void PageMenus::show_bar(WindowGtk& window) {
  const std::string& label = window.label();
  if (auto it = bars_.find(label); it != bars_.end()) {
    // The widget of a window that is gone is not touched.
    if (window.alive()) gtk_widget_destroy(it->second);
    bars_.erase(it);
  }
  if (auto it = accels_.find(label); it != accels_.end()) {
    if (window.alive()) gtk_window_remove_accel_group(window.gtk_window(), it->second);
    g_object_unref(it->second);
    accels_.erase(it);
  }
  std::shared_ptr<MenuNode> menu = bar_of(label);
  // No bar to show, or no window to show it in: only the teardown happens.
  if (!menu || !window.alive()) return;
  GtkAccelGroup* accel = gtk_accel_group_new();
  // Added to the window so a bar item's shortcut works while the window has focus.
  gtk_window_add_accel_group(window.gtk_window(), accel);
  accels_[label] = accel;
  GtkWidget* bar = gtk_menu_bar_new();
  Build b{*this, app_, &window, accel};
  fill(b, bar, *menu, 0);
  // Packed, then moved to the front so the bar sits above the page.
  gtk_box_pack_start(GTK_BOX(window.content_box()), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(window.content_box()), bar, 0);
  gtk_widget_show_all(bar);
  bars_[label] = bar;
}

// Rebuilds bars only for windows that have one or should, then every tray menu; each change of the
// model comes through here.
void PageMenus::refresh() {
  for (const auto& w : app_.windows_gtk())
    if (bars_.count(w->label()) || bar_of(w->label())) show_bar(*w);
  for (auto& [rid, t] : trays_) {
    // The new menu is built before the old one is let go.
    GtkWidget* before = std::exchange(t->built, t->menu ? build_menu(t->menu, nullptr) : nullptr);
    t->icon->set_menu(t->built);
    // The old menu goes only after the icon holds the new one.
    drop_menu(before);
  }
}

// Builds a fresh menu for each popup; the deactivate handler and drop_menu end its life.
Status PageMenus::popup(const std::shared_ptr<MenuNode>& menu, WindowGtk& window, int x, int y) {
  // One popup at a time: a new one takes the grab without closing the
  // other, which would then stay on screen.
  if (popup_) gtk_menu_shell_deactivate(GTK_MENU_SHELL(popup_));
  GtkWidget* shell = build_menu(menu, &window);
  // Attaching ties the menu to the window for placement.
  gtk_menu_attach_to_widget(GTK_MENU(shell), GTK_WIDGET(window.gtk_window()), nullptr);
  // Gone once closed; later than the item's activation, which comes after.
  g_signal_connect(shell, "deactivate", G_CALLBACK(+[](GtkMenuShell* s, gpointer self) {
                     auto* me = static_cast<PageMenus*>(self);
                     if (me->popup_ == GTK_WIDGET(s)) me->popup_ = nullptr;
                     g_signal_handlers_disconnect_by_data(s, self);
                     g_idle_add(+[](gpointer p) -> gboolean {
                       drop_menu(GTK_WIDGET(p));
                       return G_SOURCE_REMOVE;
                     }, s);
                   }),
                   this);
  // A page's call is no input event; GTK wants one to take the pointer
  // and keyboard by, so a press of the pointer stands for it.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
  // A press of button 1 on the window, with the current event time, standing for the page's call.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  trigger->button.window = GDK_WINDOW(g_object_ref(gdk_window));
  trigger->button.send_event = TRUE;
  // The time of whatever event GTK is handling now, if any.
  trigger->button.time = gtk_get_current_event_time();
  trigger->button.button = 1;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
  if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) gdk_event_set_device(trigger, pointer);
  // The point is the page's: where the web view sits in the window counts.
  int wx = x, wy = y;
  // With the web view 30 pixels below the window's top, page point (10, 10) becomes (10, 40).
  gtk_widget_translate_coordinates(GTK_WIDGET(window.view()), GTK_WIDGET(window.gtk_window()), x, y, &wx, &wy);
  // A 1 by 1 rectangle at the point; both gravities north-west put the menu's top-left corner
  // there.
  GdkRectangle at{wx, wy, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(shell), gdk_window, &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger);
  // Freeing the event also gives back the reference taken on the GdkWindow for it.
  gdk_event_free(trigger);
  // GTK gives up without a word when another program holds the pointer or
  // the keyboard; then no "deactivate" comes either.
  if (!gtk_widget_get_visible(shell)) {
    // Without a deactivate coming, the handler is removed and the menu dropped right here.
    g_signal_handlers_disconnect_by_data(shell, this);
    drop_menu(shell);
    return Status::fail("the menu cannot be shown: another program holds the pointer or the keyboard");
  }
  // Kept so the next popup can close this one first.
  popup_ = shell;
  return {};
}

}  // namespace kelvo::platform::linux_backend
