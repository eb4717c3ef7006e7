// One labelled window: a GtkWindow around its web view. Operations coming
// from other threads are carried to the main thread and waited for.
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
// Xlib names a type Status; the seam has its own.
#undef Status
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "platform/linux/shell/app_gtk.h"
#include "platform/linux/input/input_x11.h"
#include "base/log.h"

namespace kelvo::platform::linux_backend {

WindowGtk::WindowGtk(AppGtk& app, const WindowDef& def)
    : app_(app), def_(def), label_(def.label), above_(def.always_on_top) {}

WindowGtk::~WindowGtk() = default;

void WindowGtk::attach(WebKitWebView* view, WebKitUserContentManager* content) {
  view_ = view;
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = w;
  GtkWindow* win = GTK_WINDOW(w);
  gtk_window_set_title(win, def_.title.c_str());
  gtk_window_set_default_size(win, int(def_.width + 0.5), int(def_.height + 0.5));
  if (def_.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(win, def_.decorated);
  gtk_window_set_resizable(win, def_.resizable);
  gtk_window_set_deletable(win, def_.closable);
  gtk_window_set_keep_above(win, def_.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, def_.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, def_.skip_taskbar);
  gtk_window_set_focus_on_map(win, def_.focus);
  gtk_window_set_role(win, label_.c_str());
  // A frameless window kept on top (the overlay) is a transient popup to the
  // window manager: a tiling one floats it at its own size instead of giving
  // it a tile, and the others keep it above and out of taskbars as before.
  if (popup()) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DIALOG);
  if (def_.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w)))
      gtk_widget_set_visual(w, rgba);
    gtk_widget_set_app_paintable(w, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w), box_);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_show(box_);
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(w, "hide", G_CALLBACK(on_hide), this);
  g_signal_connect(w, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(w, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), this);
  if (def_.transparent)
    g_signal_connect_object(gtk_widget_get_screen(w), "composited-changed",
                            G_CALLBACK(on_composited_changed), view, GConnectFlags(0));
  attach_bridge(app_, *this, content);
  // Realized now, so the window exists on the display from the start.
  gtk_widget_realize(w);
  if (GdkWindow* gw = gtk_widget_get_window(w); gw && GDK_IS_X11_WINDOW(gw)) {
    note_own_window(gdk_x11_window_get_xid(gw));
    // Transient for the root: for every window of the desktop, not one of them.
    if (popup())
      XSetTransientForHint(gdk_x11_display_get_xdisplay(gdk_window_get_display(gw)),
                           gdk_x11_window_get_xid(gw), gdk_x11_get_default_root_xwindow());
  }
  page_load_ = std::make_unique<PageLoad>(label_, page_uri(), [this] {
    page_away("the " + label_ + " window's page was lost");
  });
  page_load_->start(view);
  if (def_.visible) gtk_widget_show(w);
}

std::string WindowGtk::page_uri() const {
  std::string page = def_.page;
  while (!page.empty() && page.front() == '/') page.erase(0, 1);
  return std::string(kOrigin) + "/" + page;
}

// A new process starts with no listeners; the page itself is brought back by
// its load's supervision.
void WindowGtk::on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  static_cast<WindowGtk*>(self)->listening_.clear();
}

void WindowGtk::on_realize(GtkWidget* w, gpointer self) {
  auto* me = static_cast<WindowGtk*>(self);
  // The frame's buttons follow the definition. Listed one by one rather than
  // as "all except", which not every window manager reads.
  const WindowDef& d = me->def_;
  if (d.minimizable && d.maximizable && d.closable && d.resizable) return;
  int on = GDK_FUNC_MOVE;
  if (d.minimizable) on |= GDK_FUNC_MINIMIZE;
  if (d.maximizable) on |= GDK_FUNC_MAXIMIZE;
  if (d.closable) on |= GDK_FUNC_CLOSE;
  if (d.resizable) on |= GDK_FUNC_RESIZE;
  gdk_window_set_functions(gtk_widget_get_window(w), GdkWMFunction(on));
}

gboolean WindowGtk::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<WindowGtk*>(self);
  if (me->close_handler_ && me->close_handler_()) return TRUE;
  return FALSE;
}

gboolean WindowGtk::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
  auto* me = static_cast<WindowGtk*>(self);
  me->configured_size_ = {e->width, e->height};
  if (me->configured_size_ == me->wanted_size_) me->size_pending_ = false;
  // Looked at once the manager's answers have stopped coming; a size the
  // user gives the window later is left alone.
  if (me->configured_size_ != me->wanted_size_ && me->size_retries_ < kMaxSizeRetries &&
      std::chrono::steady_clock::now() - me->wanted_at_ < kSizeWatch) {
    if (me->size_check_) g_source_remove(me->size_check_);
    me->size_check_ = g_timeout_add(kSizeCheckMs, on_size_check, me);
  }
  return FALSE;
}

gboolean WindowGtk::on_size_check(gpointer self) {
  auto* me = static_cast<WindowGtk*>(self);
  me->size_check_ = 0;
  if (!me->window_ || !gtk_widget_get_mapped(me->window_) || me->configured_size_ == me->wanted_size_)
    return G_SOURCE_REMOVE;
  ++me->size_retries_;
  // Past the toolkit, which holds the lost request for one it has sent.
  gdk_window_resize(gtk_widget_get_window(me->window_), me->wanted_size_.first,
                    me->wanted_size_.second);
  return G_SOURCE_REMOVE;
}

// A transparent window's page learns whether anything blends its margin:
// without a compositing manager the transparent pixels show as black, and the
// page draws its card to the window's edges instead.
void WindowGtk::tell_compositing(WebKitWebView* view) {
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(view));
  const std::string script = std::string("document.documentElement.dataset.compositing='") +
                             (gdk_screen_is_composited(screen) ? "on" : "off") + "'";
  webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void WindowGtk::on_composited_changed(GdkScreen*, gpointer view) {
  tell_compositing(WEBKIT_WEB_VIEW(view));
}

void WindowGtk::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* me = static_cast<WindowGtk*>(self);
  if (event == WEBKIT_LOAD_FINISHED && me->def_.transparent) tell_compositing(view);
  // A new document starts with no listeners, menus or tray icons of its own.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  me->listening_.clear();
  me->page_away("the " + me->label_ + " window's page was loaded anew");
  me->app_.forget_page_menus(me->label_);
}

void WindowGtk::on_hide(GtkWidget*, gpointer self) {
  auto* me = static_cast<WindowGtk*>(self);
  me->page_away("the " + me->label_ + " window was hidden");
}

void WindowGtk::page_away(const std::string& why) {
  if (away_handler_ && !loop_ended()) away_handler_(why);
}

void WindowGtk::on_destroy(GtkWidget*, gpointer self) {
  auto* me = static_cast<WindowGtk*>(self);
  me->page_away("the " + me->label_ + " window was closed");
  me->window_ = nullptr;
  me->box_ = nullptr;
  me->view_ = nullptr;
  if (me->page_load_) me->page_load_->forget_view();
  me->listening_.clear();
}

Status WindowGtk::on_ui(std::function<Status(GtkWindow*)> op) {
  return call_on_main([this, op] {
    if (!window_) return Status::fail("the window " + label_ + " is closed");
    return op(GTK_WINDOW(window_));
  });
}

// GDK maps a window with the state it last knew, and it learns a change the
// window manager makes only when the manager writes it back: a keep-above
// switched off just before a hide would come back at the next show. Told
// again while unmapped, GDK takes it as the state to map with.
void WindowGtk::settle_keep_above(GtkWindow* w) {
  if (!gtk_widget_get_mapped(GTK_WIDGET(w))) gtk_window_set_keep_above(w, above_);
}

Status WindowGtk::show() {
  return on_ui([this](GtkWindow* w) {
    settle_keep_above(w);
    // A frameless window (the overlay) opens on the monitor the user works
    // on, not on the one it last closed on, which may not even be there now.
    GdkRectangle area;
    if (!def_.decorated && !gtk_widget_get_mapped(GTK_WIDGET(w)) && area_for(w, area)) {
      int x = 0, y = 0;
      gtk_window_get_position(w, &x, &y);
      const auto [width, height] = coming_size(w);
      const GdkRectangle now{x, y, width, height};
      GdkRectangle common;
      if (!gdk_rectangle_intersect(&now, &area, &common) || common.width != width ||
          common.height != height)
        move_to_centre(w, area);
    }
    gtk_widget_show(GTK_WIDGET(w));
    return Status::ok();
  });
}

Status WindowGtk::hide() {
  return on_ui([this](GtkWindow* w) {
    gtk_widget_hide(GTK_WIDGET(w));
    centred_in_.reset();
    settle_keep_above(w);
    return Status::ok();
  });
}

Status WindowGtk::unminimize() {
  return on_ui([](GtkWindow* w) {
    gtk_window_deiconify(w);
    return Status::ok();
  });
}

Status WindowGtk::focus() {
  return on_ui([](GtkWindow* w) {
    // A real server time, so that a window manager's focus-stealing
    // prevention does not take the request for a stale one.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    guint32 time = gw && GDK_IS_X11_WINDOW(gw) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(w, time);
    if (gw && gtk_widget_get_mapped(GTK_WIDGET(w))) gdk_window_focus(gw, time);
    return Status::ok();
  });
}

namespace {

// Where a window of any client lies on the screen, in the toolkit's pixels;
// false when it is gone or not shown (minimized, on another workspace).
bool shown_rect_of(GdkDisplay* display, ::Window window, GdkRectangle& rect) {
  Display* x = gdk_x11_display_get_xdisplay(display);
  gdk_x11_display_error_trap_push(display);
  XWindowAttributes a{};
  int rx = 0, ry = 0;
  ::Window child = 0;
  bool ok = XGetWindowAttributes(x, window, &a) != 0 && a.map_state == IsViewable &&
            XTranslateCoordinates(x, window, a.root, 0, 0, &rx, &ry, &child) != 0;
  if (gdk_x11_display_error_trap_pop(display) != 0 || !ok || a.width <= 0 || a.height <= 0)
    return false;
  GdkMonitor* any = gdk_display_get_monitor(display, 0);
  const int scale = any ? std::max(1, gdk_monitor_get_scale_factor(any)) : 1;
  rect = {rx / scale, ry / scale, a.width / scale, a.height / scale};
  return true;
}

// The monitors as the server has them now. The toolkit's own list is not
// always told of a change (monitors set with RandR 1.5 come without a screen
// change), so it is asked for afresh each time. Each with its work area: the
// toolkit's, where it knows a monitor of that geometry, else the whole monitor.
struct Monitor {
  GdkRectangle geometry;
  GdkRectangle work;
};

std::vector<Monitor> monitors_now(GdkDisplay* display) {
  std::vector<Monitor> out;
  GdkMonitor* first = gdk_display_get_monitor(display, 0);
  const int scale = first ? std::max(1, gdk_monitor_get_scale_factor(first)) : 1;
  Display* x = gdk_x11_display_get_xdisplay(display);
  int count = 0;
  gdk_x11_display_error_trap_push(display);
  XRRMonitorInfo* list = XRRGetMonitors(x, gdk_x11_get_default_root_xwindow(), True, &count);
  gdk_x11_display_error_trap_pop_ignored(display);
  for (int i = 0; list && i < count; ++i) {
    const GdkRectangle g{list[i].x / scale, list[i].y / scale, list[i].width / scale,
                         list[i].height / scale};
    if (g.width > 0 && g.height > 0) out.push_back({g, g});
  }
  if (list) XRRFreeMonitors(list);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g, work;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &work);
    bool known = false;
    for (auto& mine : out) {
      if (gdk_rectangle_equal(&mine.geometry, &g) && work.width > 0 && work.height > 0)
        mine.work = work;
      known = known || gdk_rectangle_equal(&mine.geometry, &g);
    }
    // Without RandR's answer, the toolkit's list.
    if (!list && !known) out.push_back({g, work.width > 0 && work.height > 0 ? work : g});
  }
  return out;
}

// The monitor that holds the largest part of the rectangle, if any does.
const Monitor* monitor_holding(const std::vector<Monitor>& monitors, const GdkRectangle& rect) {
  const Monitor* best = nullptr;
  long best_area = 0;
  for (const auto& m : monitors) {
    GdkRectangle common;
    if (!gdk_rectangle_intersect(&m.geometry, &rect, &common)) continue;
    const long area = long(common.width) * common.height;
    if (area > best_area) best = &m, best_area = area;
  }
  return best;
}

// The work area of the monitor the user works on: the one that holds the
// window of the last trigger, else the pointer's.
bool working_area(GdkDisplay* display, ::Window self, WindowId source, GdkRectangle& area) {
  const auto monitors = monitors_now(display);
  GdkRectangle rect;
  const Monitor* m = nullptr;
  if (source != 0 && source != self && shown_rect_of(display, ::Window(source), rect))
    m = monitor_holding(monitors, rect);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!m && pointer) {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    m = monitor_holding(monitors, GdkRectangle{x, y, 1, 1});
  }
  if (!m && !monitors.empty()) m = &monitors.front();
  if (!m) return false;
  area = m->work;
  return true;
}

// The work area of the monitor that holds most of a window of ours.
bool area_holding(GdkDisplay* display, ::Window window, GdkRectangle& area) {
  GdkRectangle rect;
  if (!shown_rect_of(display, window, rect)) return false;
  const auto monitors = monitors_now(display);
  const Monitor* m = monitor_holding(monitors, rect);
  if (!m) return false;
  area = m->work;
  return true;
}

::Window xid_of(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw && GDK_IS_X11_WINDOW(gw) ? gdk_x11_window_get_xid(gw) : 0;
}

}  // namespace

// The work area a window is kept in: while it is shown, the one it was
// centred in (the server may not have told its new place yet), else that of
// the monitor it is on; while hidden, that of the monitor the user works on,
// where it will open.
bool WindowGtk::area_for(GtkWindow* w, GdkRectangle& area) const {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (!gw || !gtk_widget_get_mapped(GTK_WIDGET(w))) return working_area(display, xid_of(w), working_window(), area);
  if (centred_in_) {
    area = *centred_in_;
    return true;
  }
  return area_holding(display, xid_of(w), area);
}

WindowId WindowGtk::working_window() const {
  const auto& source = app_.config().working_window;
  return source ? source() : 0;
}

// The size the window has, or is about to have once a resize on its way is carried out.
std::pair<int, int> WindowGtk::coming_size(GtkWindow* w) const {
  if (size_pending_) return wanted_size_;
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  return {width, height};
}

void WindowGtk::move_to_centre(GtkWindow* w, const GdkRectangle& area) {
  centred_in_ = area;
  const auto [width, height] = coming_size(w);
  gtk_window_set_position(w, GTK_WIN_POS_NONE);
  gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

Status WindowGtk::center() {
  return on_ui([this](GtkWindow* w) {
    GdkRectangle area;
    if (!working_area(gtk_widget_get_display(GTK_WIDGET(w)), xid_of(w), working_window(), area))
      return Status::fail("no monitor to centre on");
    move_to_centre(w, area);
    return Status::ok();
  });
}

Status WindowGtk::set_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > 100000 || height > 100000)
    return Status::fail("invalid window size");
  return on_ui([this, width, height](GtkWindow* w) {
    int wide = int(width), high = int(height);
    GdkRectangle area;
    const bool placed = area_for(w, area);
    // Never larger than the work area; a frameless window (the overlay) is
    // also moved back onto it when the new size would leave it.
    if (placed) {
      wide = std::min(wide, area.width);
      high = std::min(high, area.height);
    }
    wanted_size_ = {wide, high};
    size_pending_ = true;
    wanted_at_ = std::chrono::steady_clock::now();
    size_retries_ = 0;
    gtk_window_resize(w, wide, high);
    if (placed && !def_.decorated) {
      int x = 0, y = 0;
      gtk_window_get_position(w, &x, &y);
      const int nx = std::clamp(x, area.x, area.x + area.width - wide);
      const int ny = std::clamp(y, area.y, area.y + area.height - high);
      if (nx != x || ny != y) gtk_window_move(w, nx, ny);
    }
    return Status::ok();
  });
}

Status WindowGtk::set_always_on_top(bool on) {
  return on_ui([this, on](GtkWindow* w) {
    above_ = on;
    gtk_window_set_keep_above(w, on);
    return Status::ok();
  });
}

void WindowGtk::on_close_requested(std::function<bool()> handler) {
  call_on_main([this, handler = std::move(handler)] {
    close_handler_ = handler;
    return Status::ok();
  });
}

void WindowGtk::on_page_away(std::function<void(const std::string& why)> handler) {
  call_on_main([this, handler = std::move(handler)] {
    away_handler_ = handler;
    return Status::ok();
  });
}

void WindowGtk::unlisten(const std::string& event) {
  auto it = listening_.find(event);
  if (it != listening_.end() && --it->second <= 0) listening_.erase(it);
}

void WindowGtk::deliver(const std::string& event, const std::string& payload_json) {
  if (!view_) return;
  std::string script = "window.__kelvo_bridge__&&window.__kelvo_bridge__.dispatch(" +
                       nlohmann::json(event).dump() + "," + payload_json + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace kelvo::platform::linux_backend
