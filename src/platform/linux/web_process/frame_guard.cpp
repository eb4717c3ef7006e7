// Loaded into the web process. It makes the process non-dumpable: the pages
// hold the API keys in the clear. Only the main frame of the app's own origin
// keeps the command bridge: in every other frame (another origin, a
// sandboxed or a nested frame) the bridge's entry point is taken away when
// the frame's global object is made, before any of its scripts can run.
#include <webkit2/webkit-web-extension.h>

#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kAppPrefix = "kelvo://app/";

// messageHandlers is an accessor of the namespace's prototype; without it a
// frame's scripts have no way to reach a handler of their own.
constexpr const char* kTakeBridge =
    "(() => { const ns = window.webkit && Object.getPrototypeOf(window.webkit);"
    " if (ns) delete ns.messageHandlers; })()";

bool app_main_frame(WebKitFrame* frame) {
  const char* uri = webkit_frame_get_uri(frame);
  return webkit_frame_is_main_frame(frame) && uri &&
         std::strncmp(uri, kAppPrefix, std::strlen(kAppPrefix)) == 0;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame,
                              gpointer) {
  if (app_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* result = jsc_context_evaluate(context, kTakeBridge, -1);
  if (result) g_object_unref(result);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  // Before any page runs: no core file, no reading of its memory by another
  // process of the user's.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    std::fprintf(stderr, "web process: cannot make it non-dumpable: %s\n", std::strerror(errno));
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
