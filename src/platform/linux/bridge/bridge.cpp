// The command bridge: each view's script message handler with reply. A page
// posts {"cmd", "args"} as JSON text and gets back {"ok": value} or
// {"err": text}. The calling window is the view's own, never what the page
// says; only the app's own origin is answered. Nothing here logs arguments
// or replies.
#include <nlohmann/json.hpp>

#include <sys/random.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/linux/shell/app_gtk.h"
#include "platform/linux/bridge/bridge_message.h"

namespace kelvo::platform::linux_backend {
namespace {
using nlohmann::json;
constexpr const char* kHandler = "kelvo";

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string ok_envelope(const json& value) { return dump(json{{"ok", value}}); }
std::string err_envelope(std::string_view text) { return dump(json{{"err", std::string(text)}}); }

// The reply channel of one message; used on the main thread only.
struct ReplyChannel {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  void send(const std::string& envelope) {
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

class PageCall : public Call {
 public:
  PageCall(std::string command, std::string args, std::string label, ReplyChannel channel)
      : command_(std::move(command)), args_(std::move(args)), label_(std::move(label)),
        channel_(channel) {}
  ~PageCall() override {
    if (!answered_) answer(err_envelope("Command " + command_ + " ended without an answer"));
  }
  const std::string& command() const override { return command_; }
  const std::string& args_json() const override { return args_; }
  const std::string& window_label() const override { return label_; }
  void resolve(std::string json_value) override {
    json value = json::parse(json_value, nullptr, false);
    if (value.is_discarded())
      answer(err_envelope("Command " + command_ + " gave an invalid reply"));
    else
      answer(ok_envelope(value));
  }
  void reject(std::string error) override { answer(err_envelope(error)); }

 private:
  void answer(std::string envelope) {
    if (answered_.exchange(true)) return;
    ReplyChannel channel = channel_;
    if (on_main_thread())
      channel.send(envelope);
    else
      post_to_main([channel, envelope = std::move(envelope)]() mutable { channel.send(envelope); });
  }
  std::string command_, args_, label_;
  ReplyChannel channel_;
  std::atomic<bool> answered_{false};
};

// The shell's own operations, already checked against the permission table.
// Each answers an envelope.
struct Op {
  AppGtk& app;
  WindowGtk& caller;
  const std::string& key;
  const json& args;
  ReplyChannel channel;
  bool answers_later = false;  // the operation took the channel and answers it itself
  CallArgs r{args, key};

  std::string ok(const json& v = nullptr) const { return ok_envelope(v); }
  std::string fail(const std::string& text) const { return err_envelope(text); }
  std::string done(const Status& s) const { return s ? ok() : fail(s.error()); }
  // Granted, but with nothing on Linux to do it with: says so and why.
  std::string unavailable(const std::string& why) const {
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

GdkDisplay* display_of(Op& op) {
  GtkWindow* w = op.caller.gtk_window();
  return w ? gtk_widget_get_display(GTK_WIDGET(w)) : gdk_display_get_default();
}

// Runs f on the target window's GtkWindow.
template <class F>
std::string on_window(Op& op, F f) {
  std::string error;
  auto w = op.target(&error);
  if (!w) return op.fail(error);
  return f(*w, w->gtk_window());
}

template <class F>
std::string window_query(Op& op, F f) {
  return on_window(op, [&](WindowGtk& w, GtkWindow* gw) { return op.ok(f(w, gw)); });
}

GdkWindowState window_state(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw ? gdk_window_get_state(gw) : GdkWindowState(0);
}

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
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return std::nullopt;
    out.push_back(std::uint8_t(b.get<unsigned>()));
  }
  return out;
}

std::string keep_image(Op& op, Result<RgbaImage> image) {
  if (!image) return op.fail(image.error());
  return op.ok(op.app.add_image(std::move(*image)));
}

// Reads and decodes the file on a thread of GLib's pool, and answers from the
// main loop: a slow file must not stall the program.
std::string image_from_file(Op& op, std::string path) {
  struct Job {
    AppGtk* app;
    ReplyChannel channel;
    std::string path;
    std::optional<Result<RgbaImage>> image;
  };
  auto* job = new Job{&op.app, op.channel, std::move(path), std::nullopt};
  op.answers_later = true;
  GTask* task = g_task_new(nullptr, nullptr, [](GObject*, GAsyncResult* result, gpointer) {
    auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
    Result<RgbaImage>& image = *job->image;
    job->channel.send(image ? ok_envelope(job->app->add_image(std::move(*image))) : err_envelope(image.error()));
  }, nullptr);
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<Job*>(p); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<Job*>(data);
    job->image = read_png_file(job->path);
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
  return {};
}

std::string image_bytes(Op& op, const char* key, std::vector<std::uint8_t>* out) {
  auto it = op.args.find(key);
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

std::string path_text(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

const std::vector<std::pair<std::string_view, OpFn>>& operation_table() {
  static const std::vector<std::pair<std::string_view, OpFn>> table = {
      // Application information.
      {"app:version", [](Op& op) { return op.ok(op.app.config().version); }},
      {"app:name", [](Op& op) { return op.ok(op.app.config().product_name); }},
      {"app:identifier", [](Op& op) { return op.ok(op.app.config().app_id); }},
      {"app:shell_version", [](Op& op) {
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
         return image_from_file(op, std::move(*path));
       }},
      {"image:rgba", [](Op& op) { return with_image(op, [](const RgbaImage& i) { return json(i.rgba); }); }},
      {"image:size", [](Op& op) {
         return with_image(op, [](const RgbaImage& i) { return extent(int(i.width), int(i.height)); });
       }},
      {"resources:close", [](Op& op) {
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
         if (!dir) return op.fail("unknown or unset folder: " + *name);
         fs::path p(*dir);
         if (op.args.contains("path")) {
           auto rest = op.path_arg();
           if (!rest) return op.fail(rest.error());
           p /= *rest;
         }
         return op.ok(path_text(p.lexically_normal()));
       }},
      {"path:resolve", [](Op& op) {
         auto paths = path_list(op);
         if (!paths) return op.fail(paths.error());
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
         fs::path p;
         for (const auto& part : *paths) p /= part;
         return op.ok(path_text(p.lexically_normal()));
       }},
      {"path:dirname", [](Op& op) {
         auto path = op.path_arg();
         if (!path) return op.fail(path.error());
         fs::path parent = fs::path(path_text(*path)).parent_path();
         if (parent.empty()) return op.fail("the path " + *path + " has no parent");
         return op.ok(parent.string());
       }},
      {"path:extname", [](Op& op) {
         auto path = op.path_arg();
         if (!path) return op.fail(path.error());
         std::string ext = fs::path(*path).extension().string();
         if (ext.size() < 2) return op.fail("the path " + *path + " has no extension");
         return op.ok(ext.substr(1));
       }},
      {"path:basename", [](Op& op) {
         auto path = op.path_arg();
         if (!path) return op.fail(path.error());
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
         return op.fail("Command " + op.key + " is refused: this build has no developer tools");
       }},

      // Windows: what the pages use.
      {"window:show", [](Op& op) { return on_window(op, [&](WindowGtk& w, GtkWindow*) { return op.done(w.show()); }); }},
      {"window:hide", [](Op& op) { return on_window(op, [&](WindowGtk& w, GtkWindow*) { return op.done(w.hide()); }); }},
      {"window:center", [](Op& op) { return on_window(op, [&](WindowGtk& w, GtkWindow*) { return op.done(w.center()); }); }},
      {"window:set_focus", [](Op& op) { return on_window(op, [&](WindowGtk& w, GtkWindow*) { return op.done(w.focus()); }); }},
      {"window:set_size", [](Op& op) {
         return on_window(op, [&](WindowGtk& w, GtkWindow*) {
           auto width = op.r.size("width");
           if (!width) return op.fail(width.error());
           auto height = op.r.size("height");
           if (!height) return op.fail(height.error());
           return op.done(w.set_size(*width, *height));
         });
       }},
      {"window:internal_toggle_maximize", [](Op& op) {
         return on_window(op, [&](WindowGtk& w, GtkWindow* gw) {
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
           if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_origin(gw, &x, &y);
           const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
           return point(x * s, y * s);
         });
       }},
      {"window:outer_position", [](Op& op) {
         return window_query(op, [](WindowGtk&, GtkWindow* w) {
           GdkRectangle r{0, 0, 0, 0};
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
           return monitor_json(m ? m : gdk_display_get_primary_monitor(d));
         });
       }},
      {"window:primary_monitor", [](Op& op) {
         GdkDisplay* d = display_of(op);
         GdkMonitor* m = gdk_display_get_primary_monitor(d);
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
         auto in_range = [](const json& v) { return v.is_number() && std::abs(v.get<double>()) <= 1e6; };
         if (x == op.args.end() || y == op.args.end() || !in_range(*x) || !in_range(*y))
           return op.fail("invalid args for command " + op.key + ": expected numbers x and y");
         GdkDisplay* d = display_of(op);
         return op.ok(monitor_json(gdk_display_get_monitor_at_point(d, int(x->get<double>()), int(y->get<double>()))));
       }},
      {"window:cursor_position", [](Op& op) {
         GdkSeat* seat = gdk_display_get_default_seat(display_of(op));
         GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
         if (!pointer) return op.unavailable("the display has no pointer");
         int x = 0, y = 0;
         gdk_device_get_position(pointer, nullptr, &x, &y);
         return op.ok(point(x, y));
       }},

      // Launch at login.
      {"autostart:enable", [](Op& op) {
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
  for (const auto& [name, fn] : operation_table())
    if (name == op.key) return fn(op);
  for (const auto& [name, fn] : page_menu_operations()) {
    if (name != op.key) continue;
    auto value = fn(MenuCall{op.app, op.caller, op.key, op.args});
    return value ? op.ok(*value) : op.fail(value.error());
  }
  return op.fail("Command " + op.key + " is not supported");
}

// Answers on the channel, now or (for an operation that waits on something)
// later from the main loop.
void shell_operation(AppGtk& app, WindowGtk& caller, const std::string& key, const json& args,
                     ReplyChannel channel) {
  Op op{app, caller, key, args, channel};
  std::string envelope = run_shell_operation(op);
  if (!op.answers_later) channel.send(envelope);
}
}  // namespace

std::vector<std::string> shell_operation_keys() {
  std::vector<std::string> keys;
  for (const auto& [name, fn] : operation_table()) keys.emplace_back(name);
  for (const auto& [name, fn] : page_menu_operations()) keys.emplace_back(name);
  return keys;
}

namespace {
struct BridgeBinding {
  AppGtk* app;
  WindowGtk* window;
  std::string key;  // carried by the main frame's calls only
};

// A string's length as the script engine has it, without a copy of the string.
double string_length(JSCValue* value) {
  JSCValue* length = jsc_value_object_get_property(value, "length");
  const double n = jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
  g_object_unref(length);
  return n;
}

std::string oversized_message(double length) {
  return "bridge message refused: it is " + std::to_string(std::uint64_t(length)) +
         " characters long, and a message may have at most " + std::to_string(kMaxBridgeMessage);
}

// The web process's frame guard takes the handler away from every frame but
// the main one, when it loads. Whether or not it did, the main frame's calls
// are told apart here: a script that runs in the main frame alone wraps the
// handler so that each call carries a key of this view, which no other frame
// can read; a frame's own handler sends no key and is refused.
std::string new_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += std::size_t(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) key += {hex[b >> 4], hex[b & 15]};
  return key;
}

std::string main_frame_script(const std::string& key) {
  return "(() => { const ns = Object.getPrototypeOf(window.webkit);"
         " const own = window.webkit.messageHandlers." + std::string(kHandler) + ";"
         " if (!ns || !own) return;"
         " const post = own.postMessage.bind(own), key = '" + key + "';"
         " const handlers = { " + kHandler + ": { postMessage: (message) => post([key, message]) } };"
         " Object.defineProperty(ns, 'messageHandlers', { get: () => handlers }); })()";
}

// What the main frame sent: the second of [key, message]; null for anything else.
JSCValue* from_main_frame(JSCValue* posted, const std::string& key) {
  if (!jsc_value_is_array(posted)) return nullptr;
  g_autoptr(JSCValue) first = jsc_value_object_get_property_at_index(posted, 0);
  g_autoptr(JSCValue) length = jsc_value_object_get_property(posted, "length");
  if (jsc_value_to_int32(length) != 2 || !jsc_value_is_string(first)) return nullptr;
  g_autofree gchar* sent = jsc_value_to_string(first);
  if (key != sent) return nullptr;
  return jsc_value_object_get_property_at_index(posted, 1);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* posted, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* binding = static_cast<BridgeBinding*>(data);
  AppGtk& app = *binding->app;
  WindowGtk& window = *binding->window;
  ReplyChannel channel{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(posted)))};
  g_autoptr(JSCValue) value = from_main_frame(posted, binding->key);
  if (!value) {
    channel.send(err_envelope("Bridge call refused: it did not come from the page's main frame"));
    return TRUE;
  }

  std::optional<BridgeMessage> message;
  if (jsc_value_is_string(value)) {
    if (const double length = string_length(value); length > double(kMaxBridgeMessage)) {
      channel.send(err_envelope(oversized_message(length)));
      return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    message = read_bridge_message(text);
    g_free(text);
  }
  if (!message) {
    channel.send(err_envelope("invalid bridge message"));
    return TRUE;
  }
  std::string cmd = std::move(message->cmd);
  json args = std::move(message->args);

  const char* uri = window.view() ? webkit_web_view_get_uri(window.view()) : nullptr;
  std::string origin = std::string(kOrigin) + "/";
  bool local = uri && std::strncmp(uri, origin.c_str(), origin.size()) == 0;
  if (!local) {
    channel.send(err_envelope("Command " + cmd + " refused: the page is not the app's own"));
    return TRUE;
  }

  // The program's own commands are plain names; "area:operation" is the shell's.
  if (cmd.find(':') != std::string::npos) {
    if (!app.config().allowed || !app.config().allowed(cmd, window.label())) {
      std::string text = app.config().refusal ? app.config().refusal(cmd)
                                              : "Command " + cmd + " not allowed";
      channel.send(err_envelope(text));
      return TRUE;
    }
    shell_operation(app, window, cmd, args, channel);
    return TRUE;
  }

  auto call = std::make_shared<PageCall>(cmd, dump(args), window.label(), channel);
  auto& handler = app.services().command_handler;
  if (!handler || !handler(app, call)) call->reject("Command " + cmd + " not found");
  return TRUE;
}
}  // namespace

void attach_bridge(AppGtk& app, WindowGtk& window, WebKitUserContentManager* content) {
  auto* binding = new BridgeBinding{&app, &window, new_key()};
  std::string signal = std::string("script-message-with-reply-received::") + kHandler;
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_message), binding,
                        [](gpointer p, GClosure*) { delete static_cast<BridgeBinding*>(p); },
                        GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                         nullptr);
  // Before any of the page's own scripts, in the main frame only.
  WebKitUserScript* script = webkit_user_script_new(
      main_frame_script(binding->key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace kelvo::platform::linux_backend
