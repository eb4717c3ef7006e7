// Preloaded into the program by a test, for the two ways WebKit loses the
// views' pages without a word now and then under load at a start. With
// KELVO_UNREPORTED=first-load the first load of the main page is stopped as
// soon as it has started, before anything of it is committed; with
// KELVO_UNREPORTED=process-loss the program is never told that its web
// process is gone. Everything is looked up at run time: the web processes
// load this library too, and they have no toolkit.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

extern "C" {
struct _WebKitWebView;
using View = _WebKitWebView;
using Handler = void (*)();

static bool mode(const char* name) {
  const char* m = std::getenv("KELVO_UNREPORTED");
  return m && std::strcmp(m, name) == 0;
}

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

using Connect = unsigned long (*)(void*, const char*, Handler, void*, void*, int);

unsigned long g_signal_connect_data(void* instance, const char* signal, Handler handler, void* data,
                                    void* destroy, int flags) {
  static auto connect = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "g_signal_connect_data"));
  if (mode("process-loss") && std::strcmp(signal, "web-process-terminated") == 0) return 0;
  return connect(instance, signal, handler, data, destroy, flags);
}

void webkit_web_view_load_uri(View* view, const char* uri) {
  using Load = void (*)(View*, const char*);
  static auto load = reinterpret_cast<Load>(dlsym(RTLD_NEXT, "webkit_web_view_load_uri"));
  static auto connect = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "g_signal_connect_data"));
  static bool dropped = false;
  const std::size_t n = std::strlen(uri), tail = std::strlen("/index.html");
  if (mode("first-load") && !dropped && n >= tail && std::strcmp(uri + n - tail, "/index.html") == 0) {
    dropped = true;
    connect(view, "load-changed", reinterpret_cast<Handler>(&stop_at_start), nullptr, nullptr, 0);
  }
  load(view, uri);
}
}
