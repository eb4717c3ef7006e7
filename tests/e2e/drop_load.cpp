// Preloaded into the program by a test: the first load of the main page is
// stopped as soon as it has started, before anything of it is committed and
// with no crash reported, as WebKit itself does now and then under load at a
// start. Everything is looked up at run time: the web processes load this
// library too, and they have no toolkit.
#include <dlfcn.h>

#include <cstring>

extern "C" {
struct _WebKitWebView;
using View = _WebKitWebView;

static void stop_at_start(View* view, int event, void*) {
  using Stop = void (*)(View*);
  using Disconnect = unsigned (*)(void*, int, unsigned, unsigned, void*, void*, void*);
  static auto stop = reinterpret_cast<Stop>(dlsym(RTLD_DEFAULT, "webkit_web_view_stop_loading"));
  static auto disconnect =
      reinterpret_cast<Disconnect>(dlsym(RTLD_DEFAULT, "g_signal_handlers_disconnect_matched"));
  if (event != 0) return;  // not yet WEBKIT_LOAD_STARTED
  stop(view);
  const int match_func = 1 << 3;
  disconnect(view, match_func, 0, 0, nullptr, reinterpret_cast<void*>(&stop_at_start), nullptr);
}

void webkit_web_view_load_uri(View* view, const char* uri) {
  using Load = void (*)(View*, const char*);
  using Handler = void (*)();
  using Connect = unsigned long (*)(void*, const char*, Handler, void*, void*, int);
  static auto load = reinterpret_cast<Load>(dlsym(RTLD_NEXT, "webkit_web_view_load_uri"));
  static auto connect = reinterpret_cast<Connect>(dlsym(RTLD_DEFAULT, "g_signal_connect_data"));
  static bool dropped = false;
  const std::size_t n = std::strlen(uri), tail = std::strlen("/index.html");
  if (!dropped && n >= tail && std::strcmp(uri + n - tail, "/index.html") == 0) {
    dropped = true;
    connect(view, "load-changed", reinterpret_cast<Handler>(&stop_at_start), nullptr, nullptr, 0);
  }
  load(view, uri);
}
}
