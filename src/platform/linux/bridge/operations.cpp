/*
 * Carries out the shell's "area:operation" commands once the bridge has allowed them.
 * shell_operation wraps each call in an Op, and run_shell_operation looks the key up first in
 * operation_table, then in the page-menu operations. The function it finds returns a JSON
 * envelope, which shell_operation sends on the reply channel. An operation that answers later,
 * such as reading an image file, sets answers_later and sends by itself, so its empty return is
 * never sent. Window operations reach their target through Op::target, and report sizes and
 * positions as GDK units multiplied by the widget's scale factor.
 */
#include "platform/linux/bridge/operations.h"

#include <filesystem>
#include <optional>

#include "platform/linux/bridge/bridge_message.h"
#include "platform/linux/bridge/page_menus.h"
#include "platform/linux/shell/app_gtk.h"

namespace kelvo::platform::linux_backend {
namespace {
using nlohmann::json;

// The shell's own operations, already checked against the permission table.
// Each answers an envelope.
struct Op {
  AppGtk& app;
  WindowGtk& caller;
  const std::string& key;
  const json& args;
  // A copy of the bridge's channel. It is sent once, either by shell_operation or by the operation
  // that set answers_later.
  ReplyChannel channel;
  bool answers_later = false;  // the operation took the channel and answers it itself
  // Declared after args and key because members are initialised in declaration order. Moving it
  // above them would bind its references to members not yet initialised.
  CallArgs r{args, key};

  std::string ok(const json& v = nullptr) const { return ok_envelope(v); }
  std::string fail(const std::string& text) const { return err_envelope(text); }
  std::string done(const Status& s) const { return s ? ok() : fail(s.error()); }
  // Granted, but with nothing on Linux to do it with: says so and why.
  std::string unavailable(const std::string& why) const {
    // Names the command in the error, so the page can tell which call failed and why.
    return fail("Command " + key + " is not available on Linux: " + why);
  }
  // The window named by "label", else the caller's own.
  std::shared_ptr<WindowGtk> target(std::string* error) const {
    std::string label = caller.label();
    if (args.contains("label")) {
      auto l = r.string("label");
      if (!l) {
        *error = l.error();
        return nullptr;
      }
      label = *l;
    }
    auto w = app.window_gtk(label);
    if (!w || !w->alive()) *error = "window not found: " + label;
    return w && w->alive() ? w : nullptr;
  }
  Result<std::string> path_arg(const char* name = "path") const { return r.string(name); }
};

using OpFn = std::string (*)(Op&);

json point(int x, int y) { return json{{"x", x}, {"y", y}}; }
json extent(int w, int h) { return json{{"width", w}, {"height", h}}; }

// A null monitor becomes JSON null. Every rectangle is multiplied by the scale factor: a monitor
// of 1920 x 1080 GDK units at scale 2 reports 3840 x 2160.
json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo, work;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  const int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return json{{"name", model ? json(model) : json(nullptr)},
              {"size", extent(geo.width * scale, geo.height * scale)},
              {"position", point(geo.x * scale, geo.y * scale)},
              {"scaleFactor", scale},
              {"workArea", {{"position", point(work.x * scale, work.y * scale)},
                            {"size", extent(work.width * scale, work.height * scale)}}}};
}

// Uses the caller's display when it has a GtkWindow, otherwise the default display.
GdkDisplay* display_of(Op& op) {
  GtkWindow* w = op.caller.gtk_window();
  return w ? gtk_widget_get_display(GTK_WIDGET(w)) : gdk_display_get_default();
}

// Runs f on the target window's GtkWindow.
template <class F>
std::string on_window(Op& op, F f) {
  // Any failure of target becomes the reply. f receives the live window and its GtkWindow.
  std::string error;
  auto w = op.target(&error);
  if (!w) return op.fail(error);
  return f(*w, w->gtk_window());
}

template <class F>
std::string window_query(Op& op, F f) {
  // For read-only queries: f returns a plain JSON value, and this wraps it in an ok envelope.
  return on_window(op, [&](WindowGtk& w, GtkWindow* gw) { return op.ok(f(w, gw)); });
}

GdkWindowState window_state(GtkWindow* w) {
  // A window that is not realised has no GdkWindow. It reports state 0, so the fullscreen and
  // minimised queries answer false.
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw ? gdk_window_get_state(gw) : GdkWindowState(0);
}

// Shared by app:register_listener and event:listen, and by their remove counterparts. Only the
// caller's own window is changed.
std::string event_listen(Op& op, bool on) {
  auto event = op.r.string("event");
  if (!event) return op.fail(event.error());
  if (event->empty()) return op.fail("event names must not be empty");
  if (on) op.caller.listen(*event);
  else op.caller.unlisten(*event);
  return op.ok();
}

std::string event_emit(Op& op, bool to) {
  auto event = op.r.string("event");
  if (!event) return op.fail(event.error());
  if (event->empty()) return op.fail("event names must not be empty");
  std::string target;
  // Plain emit passes an empty target, while emit_to passes the page's "target" string. The
  // payload goes on as JSON text, "null" when absent.
  if (to) {
    auto t = op.r.string("target");
    if (!t) return op.fail(t.error());
    target = *t;
  }
  op.app.deliver_event(target, *event, op.r.payload());
  return op.ok();
}

// The accelerators of a global-shortcut call: "shortcut" or "shortcuts".
Result<std::vector<std::string>> accelerators(Op& op) {
  using R = Result<std::vector<std::string>>;
  // "shortcuts" takes precedence when present, and must be a non-empty array made only of strings.
  // Otherwise a single "shortcut" string is required.
  if (auto it = op.args.find("shortcuts"); it != op.args.end()) {
    if (!it->is_array() || it->empty()) return R::fail(op.r.invalid("shortcuts", "a list of accelerators"));
    std::vector<std::string> out;
    for (const auto& v : *it) {
      if (!v.is_string()) return R::fail(op.r.invalid("shortcuts", "a list of accelerators"));
      out.push_back(v.get<std::string>());
    }
    return out;
  }
  auto one = op.r.string("shortcut");
  if (!one) return R::fail(one.error());
  return std::vector<std::string>{*one};
}

std::string global_shortcut(Op& op, bool on) {
  auto keys = accelerators(op);
  if (!keys) return op.fail(keys.error());
  auto& service = op.app.hotkeys();
  // Accelerators are parsed and applied in order, and the first failure answers at once. Those
  // handled before it stay registered or unregistered.
  for (const auto& text : *keys) {
    auto parsed = service.parse(text);
    if (!parsed) return op.fail("invalid shortcut '" + text + "': " + parsed.error());
    Status s = on ? service.register_shortcut(*parsed) : service.unregister_shortcut(*parsed);
    if (!s) return op.fail((on ? "cannot register '" : "cannot unregister '") + text + "': " + s.error());
  }
  return op.ok();
}

std::optional<std::vector<std::uint8_t>> byte_list(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& b : v) {
    // is_number_unsigned is false for negative and fractional numbers, so only whole numbers from
    // 0 to 255 pass.
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return std::nullopt;
    out.push_back(std::uint8_t(b.get<unsigned>()));
  }
  return out;
}

std::string keep_image(Op& op, Result<RgbaImage> image) {
  if (!image) return op.fail(image.error());
  // Stores the image with the app and answers with what add_image returns.
  return op.ok(op.app.add_image(std::move(*image)));
}

// Reads and decodes the file on a thread of GLib's pool, and answers from the
// main loop: a slow file must not stall the program.
std::string image_from_file(Op& op, std::string path) {
  // Lives on the heap from here until the task's data is destroyed. image is filled on the worker
  // thread and read in the completion callback.
  struct Job {
    AppGtk* app;
    ReplyChannel channel;
    std::string path;
    std::optional<Result<RgbaImage>> image;
  };
  auto* job = new Job{&op.app, op.channel, std::move(path), std::nullopt};
  // Set before the task starts, so shell_operation will not send the empty string returned below.
  op.answers_later = true;
  // The completion callback runs in the main context the task was created in. That is where
  // add_image and the send take place.
  GTask* task = g_task_new(nullptr, nullptr, [](GObject*, GAsyncResult* result, gpointer) {
    auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
    Result<RgbaImage>& image = *job->image;
    job->channel.send(image ? ok_envelope(job->app->add_image(std::move(*image))) : err_envelope(image.error()));
  }, nullptr);
  // Deletes the job once the task is finalised, after the callback has sent the reply.
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<Job*>(p); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<Job*>(data);
    // The worker thread only reads and decodes the file; it touches no app state.
    job->image = read_png_file(job->path);
    g_task_return_boolean(t, TRUE);
  });
  // The running task holds its own reference until it completes, so this one can be dropped now.
  g_object_unref(task);
  return {};
}

std::string image_bytes(Op& op, const char* key, std::vector<std::uint8_t>* out) {
  auto it = op.args.find(key);
  // Returns the error text, and an empty string on success, which the callers test with empty().
  if (it == op.args.end()) return op.r.missing(key);
  auto bytes = byte_list(*it);
  if (!bytes) return op.r.invalid(key, "a list of bytes");
  *out = std::move(*bytes);
  return {};
}

template <class F>
std::string with_image(Op& op, F f) {
  auto id = op.r.rid();
  if (!id) return op.fail(id.error());
  const RgbaImage* image = op.app.image(*id);
  if (!image) return op.fail("no image with resource id " + std::to_string(*id));
  return op.ok(f(*image));
}

namespace fs = std::filesystem;

std::string home_dir() { return g_get_home_dir(); }

// The folders a page may ask for by name.
std::optional<std::string> named_directory(Op& op, const std::string& name) {
  const std::string& id = op.app.config().app_id;
  auto special = [](GUserDirectory d) -> std::optional<std::string> {
    const char* p = g_get_user_special_dir(d);
    return p ? std::optional<std::string>(p) : std::nullopt;
  };
  if (name == "home") return home_dir();
  if (name == "config") return std::string(g_get_user_config_dir());
  if (name == "data" || name == "localData") return std::string(g_get_user_data_dir());
  if (name == "cache") return std::string(g_get_user_cache_dir());
  if (name == "runtime") return std::string(g_get_user_runtime_dir());
  if (name == "temp") return std::string(g_get_tmp_dir());
  if (name == "appConfig") return std::string(g_get_user_config_dir()) + "/" + id;
  if (name == "appData" || name == "appLocalData") return data_directory(id);
  if (name == "appCache") return cache_directory(id);
  if (name == "appLog") return log_directory(id);
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  return std::nullopt;
}

// Every element must be a string. Comparing the counts catches any that is not: ["a", 1] keeps one
// of two and fails.
Result<std::vector<std::string>> path_list(Op& op) {
  using R = Result<std::vector<std::string>>;
  auto it = op.args.find("paths");
  if (it == op.args.end()) return R::fail(op.r.missing("paths"));
  std::vector<std::string> out;
  if (it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) out.push_back(v.get<std::string>());
  if (!it->is_array() || out.size() != it->size())
    return R::fail(op.r.invalid("paths", "a list of strings"));
  return out;
}

// Strips trailing slashes but keeps a lone "/", and turns an empty result into ".". For example,
// "/usr/lib/../" normalises to "/usr/" and is answered as "/usr".
std::string path_text(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// Built once, on first use, and searched in order by key.
const std::vector<std::pair<std::string_view, OpFn>>& operation_table() {
  static const std::vector<std::pair<std::string_view, OpFn>> table = {
      // Application information.
      {"app:version", [](Op& op) { return op.ok(op.app.config().version); }},
      {"app:name", [](Op& op) { return op.ok(op.app.config().product_name); }},
      {"app:identifier", [](Op& op) { return op.ok(op.app.config().app_id); }},
      {"app:shell_version", [](Op& op) {
         // Reports the version of the WebKit library in use, as major.minor.micro.
         return op.ok(std::to_string(webkit_get_major_version()) + "." +
                      std::to_string(webkit_get_minor_version()) + "." +
                      std::to_string(webkit_get_micro_version()));
       }},
      // Not installed through a package the program knows of.
      {"app:package_kind", [](Op& op) { return op.ok(nullptr); }},
      {"app:register_listener", [](Op& op) { return event_listen(op, true); }},
      {"app:remove_listener", [](Op& op) { return event_listen(op, false); }},

      // Events.
      {"event:listen", [](Op& op) { return event_listen(op, true); }},
      {"event:unlisten", [](Op& op) { return event_listen(op, false); }},
      {"event:emit", [](Op& op) { return event_emit(op, false); }},
      {"event:emit_to", [](Op& op) { return event_emit(op, true); }},

      // Images, kept as resources of the app until closed.
      {"image:new", [](Op& op) {
         std::vector<std::uint8_t> rgba;
         // rgba must hold width × height × 4 bytes: a 2 × 3 image needs 24. The product is taken
         // in size_t so that the largest sizes, 100000 × 100000 × 4, do not wrap.
         if (auto e = image_bytes(op, "rgba", &rgba); !e.empty()) return op.fail(e);
         auto w = op.r.size("width");
         if (!w) return op.fail(w.error());
         auto h = op.r.size("height");
         if (!h) return op.fail(h.error());
         if (rgba.size() != std::size_t(*w) * *h * 4)
           return op.fail(op.r.invalid("rgba", "width × height × 4 bytes"));
         return keep_image(op, RgbaImage{*w, *h, std::move(rgba)});
       }},
      {"image:from_bytes", [](Op& op) {
         std::vector<std::uint8_t> bytes;
         if (auto e = image_bytes(op, "bytes", &bytes); !e.empty()) return op.fail(e);
         return keep_image(op, decode_png_bytes(bytes.data(), bytes.size()));
       }},
      {"image:from_path", [](Op& op) {
         auto path = op.path_arg();
         if (!path) return op.fail(path.error());
         // Answers later, from the worker task, not through the returned envelope.
         return image_from_file(op, std::move(*path));
       }},
      {"image:rgba", [](Op& op) { return with_image(op, [](const RgbaImage& i) { return json(i.rgba); }); }},
      {"image:size", [](Op& op) {
         return with_image(op, [](const RgbaImage& i) { return extent(int(i.width), int(i.height)); });
       }},
      {"resources:close", [](Op& op) {
         // Closes any resource by id, images included. An unknown id is an error.
         auto id = op.r.rid();
         if (!id) return op.fail(id.error());
         if (!op.app.close_resource(*id)) return op.fail("no resource with id " + std::to_string(*id));
         return op.ok();
       }},

      // Paths.
      {"path:resolve_directory", [](Op& op) {
         auto name = op.r.string("directory");
         if (!name) return op.fail(name.error());
         auto dir = named_directory(op, *name);
         // An unknown name and an unset folder give the same error.
         if (!dir) return op.fail("unknown or unset folder: " + *name);
         fs::path p(*dir);
         if (op.args.contains("path")) {
           auto rest = op.path_arg();
           if (!rest) return op.fail(rest.error());
           // An absolute "path" replaces the folder under path's /= rules: folder "/home/u" with
           // path "/etc" gives "/etc".
           p /= *rest;
         }
         return op.ok(path_text(p.lexically_normal()));
       }},
      {"path:resolve", [](Op& op) {
         auto paths = path_list(op);
         if (!paths) return op.fail(paths.error());
         // Starts from the process's current directory, and each absolute part starts the result
         // over.
         fs::path p = fs::current_path();
         for (const auto& part : *paths) p /= part;
         return op.ok(path_text(p.lexically_normal()));
       }},
      {"path:normalize", [](Op& op) {
         auto path = op.path_arg();
         if (!path) return op.fail(path.error());
         return op.ok(path_text(fs::path(*path).lexically_normal()));
       }},
      {"path:join", [](Op& op) {
         auto paths = path_list(op);
         if (!paths) return op.fail(paths.error());
         // Starts from an empty path, so a list of relative parts stays relative. An empty list
         // gives ".".
         fs::path p;
         for (const auto& part : *paths) p /= part;
         return op.ok(path_text(p.lexically_normal()));
       }},
      {"path:dirname", [](Op& op) {
         auto path = op.path_arg();
         if (!path) return op.fail(path.error());
         // Trailing slashes are removed first, so "a/b/" gives "a". A bare name such as "file" has
         // no parent and is refused.
         fs::path parent = fs::path(path_text(*path)).parent_path();
         if (parent.empty()) return op.fail("the path " + *path + " has no parent");
         return op.ok(parent.string());
       }},
      {"path:extname", [](Op& op) {
         auto path = op.path_arg();
         if (!path) return op.fail(path.error());
         // extension() keeps the dot: "a.txt" gives "txt". "a." yields just "." and is refused.
         std::string ext = fs::path(*path).extension().string();
         if (ext.size() < 2) return op.fail("the path " + *path + " has no extension");
         return op.ok(ext.substr(1));
       }},
      {"path:basename", [](Op& op) {
         auto path = op.path_arg();
         if (!path) return op.fail(path.error());
         // "/" has no file name and is refused. An "ext" suffix is cut only when the name is
         // longer than it: "a.txt" with ".txt" gives "a", but ".txt" stays ".txt".
         std::string base = fs::path(path_text(*path)).filename().string();
         if (base.empty() || base == "/") return op.fail("the path " + *path + " has no last component");
         if (op.args.contains("ext")) {
           auto ext = op.r.string("ext");
           if (!ext) return op.fail(ext.error());
           if (base.size() > ext->size() && base.ends_with(*ext)) base.resize(base.size() - ext->size());
         }
         return op.ok(base);
       }},
      {"path:is_absolute", [](Op& op) {
         auto path = op.path_arg();
         if (!path) return op.fail(path.error());
         return op.ok(fs::path(*path).is_absolute());
       }},

      // Web views: one per window, labelled like it.
      {"webview:get_all_webviews", [](Op& op) {
         json list = json::array();
         for (const auto& w : op.app.windows_gtk())
           if (w->alive()) list.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
         return op.ok(list);
       }},
      {"webview:webview_position", [](Op& op) {
         return on_window(op, [&](WindowGtk& w, GtkWindow*) {
           GtkAllocation a;
           // The view's allocation within its window, multiplied by the view's scale factor.
           gtk_widget_get_allocation(GTK_WIDGET(w.view()), &a);
           const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.view()));
           return op.ok(point(a.x * s, a.y * s));
         });
       }},
      {"webview:webview_size", [](Op& op) {
         return on_window(op, [&](WindowGtk& w, GtkWindow* gw) {
           GtkAllocation a;
           gtk_widget_get_allocation(GTK_WIDGET(w.view()), &a);
           // Before its first map a view has no allocation of its own yet.
           if (a.width <= 1 && a.height <= 1) gtk_window_get_size(gw, &a.width, &a.height);
           const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.view()));
           return op.ok(extent(a.width * s, a.height * s));
         });
       }},
      {"webview:internal_toggle_devtools", [](Op& op) {
         // Refused outright, whatever the permission table grants.
         return op.fail("Command " + op.key + " is refused: this build has no developer tools");
       }},

      // Windows: what the pages use.
      {"window:show", [](Op& op) { return on_window(op, [&](WindowGtk& w, GtkWindow*) { return op.done(w.show()); }); }},
      {"window:hide", [](Op& op) { return on_window(op, [&](WindowGtk& w, GtkWindow*) { return op.done(w.hide()); }); }},
      {"window:center", [](Op& op) { return on_window(op, [&](WindowGtk& w, GtkWindow*) { return op.done(w.center()); }); }},
      {"window:set_focus", [](Op& op) { return on_window(op, [&](WindowGtk& w, GtkWindow*) { return op.done(w.focus()); }); }},
      {"window:set_size", [](Op& op) {
         return on_window(op, [&](WindowGtk& w, GtkWindow*) {
           // Sizes are read only after the target is found, so a missing window is reported first.
           auto width = op.r.size("width");
           if (!width) return op.fail(width.error());
           auto height = op.r.size("height");
           if (!height) return op.fail(height.error());
           return op.done(w.set_size(*width, *height));
         });
       }},
      {"window:internal_toggle_maximize", [](Op& op) {
         return on_window(op, [&](WindowGtk& w, GtkWindow* gw) {
           // Refuses when the window's definition says it is not maximizable. Otherwise it flips
           // the current state.
           if (!w.definition().maximizable) return op.fail("the window " + w.label() + " cannot be maximized");
           if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
           else gtk_window_maximize(gw);
           return op.ok();
         });
       }},
      // Windows: queries. Sizes and positions in physical pixels.
      {"window:get_all_windows", [](Op& op) {
         json list = json::array();
         for (const auto& w : op.app.windows_gtk())
           if (w->alive()) list.push_back(w->label());
         return op.ok(list);
       }},
      {"window:scale_factor", [](Op& op) {
         return window_query(op, [](WindowGtk&, GtkWindow* w) { return json(gtk_widget_get_scale_factor(GTK_WIDGET(w))); });
       }},
      {"window:inner_position", [](Op& op) {
         return window_query(op, [](WindowGtk&, GtkWindow* w) {
           int x = 0, y = 0;
           // The origin of the window's client area. A window not yet realised reports 0, 0.
           if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_origin(gw, &x, &y);
           const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
           return point(x * s, y * s);
         });
       }},
      {"window:outer_position", [](Op& op) {
         return window_query(op, [](WindowGtk&, GtkWindow* w) {
           GdkRectangle r{0, 0, 0, 0};
           // The frame extents include the decorations, so this is the outer corner. An unrealised
           // window reports 0, 0.
           if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_frame_extents(gw, &r);
           const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
           return point(r.x * s, r.y * s);
         });
       }},
      {"window:inner_size", [](Op& op) {
         return window_query(op, [](WindowGtk&, GtkWindow* w) {
           int width = 0, height = 0;
           gtk_window_get_size(w, &width, &height);
           const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
           return extent(width * s, height * s);
         });
       }},
      {"window:outer_size", [](Op& op) {
         return window_query(op, [](WindowGtk&, GtkWindow* w) {
           int width = 0, height = 0;
           gtk_window_get_size(w, &width, &height);
           GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
           // The frame extents are used only while the window is mapped. Otherwise the inner size
           // from gtk_window_get_size stands.
           if (gw && gtk_widget_get_mapped(GTK_WIDGET(w))) {
             GdkRectangle r;
             gdk_window_get_frame_extents(gw, &r);
             width = r.width;
             height = r.height;
           }
           const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
           return extent(width * s, height * s);
         });
       }},
      {"window:is_fullscreen", [](Op& op) {
         return window_query(op, [](WindowGtk&, GtkWindow* w) { return json((window_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0); });
       }},
      {"window:is_minimized", [](Op& op) {
         return window_query(op, [](WindowGtk&, GtkWindow* w) { return json((window_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0); });
       }},
      {"window:is_maximized", [](Op& op) {
         return window_query(op, [](WindowGtk&, GtkWindow* w) { return json(bool(gtk_window_is_maximized(w))); });
       }},
      {"window:is_focused", [](Op& op) {
         return window_query(op, [](WindowGtk&, GtkWindow* w) { return json(bool(gtk_window_has_toplevel_focus(w))); });
       }},
      {"window:is_decorated", [](Op& op) {
         return window_query(op, [](WindowGtk&, GtkWindow* w) { return json(bool(gtk_window_get_decorated(w))); });
       }},
      {"window:is_resizable", [](Op& op) {
         return window_query(op, [](WindowGtk&, GtkWindow* w) { return json(bool(gtk_window_get_resizable(w))); });
       }},
      {"window:is_maximizable", [](Op& op) {
         // Maximizable and minimizable come from the window's definition, not from GTK.
         return window_query(op, [](WindowGtk& w, GtkWindow*) { return json(w.definition().maximizable); });
       }},
      {"window:is_minimizable", [](Op& op) {
         return window_query(op, [](WindowGtk& w, GtkWindow*) { return json(w.definition().minimizable); });
       }},
      {"window:is_closable", [](Op& op) {
         return window_query(op, [](WindowGtk&, GtkWindow* w) { return json(bool(gtk_window_get_deletable(w))); });
       }},
      {"window:is_visible", [](Op& op) {
         return window_query(op, [](WindowGtk&, GtkWindow* w) { return json(bool(gtk_widget_get_visible(GTK_WIDGET(w)))); });
       }},
      {"window:is_enabled", [](Op& op) {
         return window_query(op, [](WindowGtk&, GtkWindow* w) { return json(bool(gtk_widget_get_sensitive(GTK_WIDGET(w)))); });
       }},
      {"window:is_always_on_top", [](Op& op) {
         return window_query(op, [](WindowGtk& w, GtkWindow*) { return json(w.keep_above()); });
       }},
      {"window:title", [](Op& op) {
         return window_query(op, [](WindowGtk&, GtkWindow* w) {
           const char* t = gtk_window_get_title(w);
           return json(t ? t : "");
         });
       }},
      {"window:theme", [](Op& op) {
         return window_query(op, [](WindowGtk&, GtkWindow* w) {
           GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w));
           gboolean prefer_dark = FALSE;
           gchar* name = nullptr;
           g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
           // Dark when the prefer-dark setting is on, or when the theme name ends in "-dark".
           // Otherwise the answer is light.
           bool dark = prefer_dark || (name && g_str_has_suffix(name, "-dark"));
           g_free(name);
           return json(dark ? "dark" : "light");
         });
       }},
      {"window:current_monitor", [](Op& op) {
         return window_query(op, [&](WindowGtk&, GtkWindow* w) {
           GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
           GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
           GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
           // Falls back to the primary monitor when the window is not realised or its monitor is
           // unknown. If there is no primary either, the answer is null.
           return monitor_json(m ? m : gdk_display_get_primary_monitor(d));
         });
       }},
      {"window:primary_monitor", [](Op& op) {
         GdkDisplay* d = display_of(op);
         GdkMonitor* m = gdk_display_get_primary_monitor(d);
         // With no primary monitor, the first monitor is used. If there is none, the answer is
         // null.
         return op.ok(monitor_json(m ? m : gdk_display_get_monitor(d, 0)));
       }},
      {"window:available_monitors", [](Op& op) {
         GdkDisplay* d = display_of(op);
         json list = json::array();
         for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
         return op.ok(list);
       }},
      {"window:monitor_from_point", [](Op& op) {
         auto x = op.args.find("x"), y = op.args.find("y");
         // Bounding the values to ±1e6 keeps the int conversions in range. Fractions are truncated
         // toward zero.
         auto in_range = [](const json& v) { return v.is_number() && std::abs(v.get<double>()) <= 1e6; };
         if (x == op.args.end() || y == op.args.end() || !in_range(*x) || !in_range(*y))
           return op.fail("invalid args for command " + op.key + ": expected numbers x and y");
         GdkDisplay* d = display_of(op);
         return op.ok(monitor_json(gdk_display_get_monitor_at_point(d, int(x->get<double>()), int(y->get<double>()))));
       }},
      {"window:cursor_position", [](Op& op) {
         GdkSeat* seat = gdk_display_get_default_seat(display_of(op));
         GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
         // A display with no pointer gets the not-available error instead of a position.
         if (!pointer) return op.unavailable("the display has no pointer");
         int x = 0, y = 0;
         gdk_device_get_position(pointer, nullptr, &x, &y);
         return op.ok(point(x, y));
       }},

      // Launch at login.
      {"autostart:enable", [](Op& op) {
         // The autostart service is null when launch at login is not configured, and each
         // autostart operation then refuses.
         Autostart* a = op.app.services().autostart.get();
         return a ? op.done(a->enable()) : op.fail("launch at login is not set up");
       }},
      {"autostart:disable", [](Op& op) {
         Autostart* a = op.app.services().autostart.get();
         return a ? op.done(a->disable()) : op.fail("launch at login is not set up");
       }},
      {"autostart:is_enabled", [](Op& op) {
         Autostart* a = op.app.services().autostart.get();
         if (!a) return op.fail("launch at login is not set up");
         auto on = a->is_enabled();
         return on ? op.ok(*on) : op.fail(on.error());
       }},

      // Clipboard text.
      {"clipboard:read_text", [](Op& op) {
         auto text = op.app.clipboard().read_text();
         return text ? op.ok(*text) : op.fail(text.error());
       }},
      {"clipboard:write_text", [](Op& op) {
         auto text = op.r.string("text");
         if (!text) return op.fail(text.error());
         return op.done(op.app.clipboard().write_text(*text));
       }},

      // Global shortcuts: a press reaches the program's hotkey handler, as
      // every registered shortcut's does.
      {"global_shortcut:register", [](Op& op) { return global_shortcut(op, true); }},
      {"global_shortcut:unregister", [](Op& op) { return global_shortcut(op, false); }},
  };
  return table;
}

std::string run_shell_operation(Op& op) {
  // The operation table is searched first, so a key present in both lists is served from it.
  for (const auto& [name, fn] : operation_table())
    if (name == op.key) return fn(op);
  for (const auto& [name, fn] : page_menu_operations()) {
    if (name != op.key) continue;
    // Page-menu operations return a Result instead of an envelope, and it is wrapped here.
    auto value = fn(MenuCall{op.app, op.caller, op.key, op.args});
    return value ? op.ok(*value) : op.fail(value.error());
  }
  return op.fail("Command " + op.key + " is not supported");
}

}  // namespace

void shell_operation(AppGtk& app, WindowGtk& caller, const std::string& key, const json& args,
                     ReplyChannel channel) {
  Op op{app, caller, key, args, channel};
  std::string envelope = run_shell_operation(op);
  // Operations that answer later have already taken the channel, and their empty envelope is
  // dropped.
  if (!op.answers_later) channel.send(envelope);
}

// Lists the keys of both tables, in the order they are searched.
std::vector<std::string> shell_operation_keys() {
  std::vector<std::string> keys;
  for (const auto& [name, fn] : operation_table()) keys.emplace_back(name);
  for (const auto& [name, fn] : page_menu_operations()) keys.emplace_back(name);
  return keys;
}

}  // namespace kelvo::platform::linux_backend
