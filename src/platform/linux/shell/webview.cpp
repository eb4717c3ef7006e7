// The web side: one web context with persistent storage shared by every
// view, the app scheme serving the embedded pages with their policy, and
// views that never leave that scheme.
#include <cstdio>
#include <cstring>
#include <string>
#include <glib/gstdio.h>

#include "platform/linux/shell/app_gtk.h"
#include "base/log.h"

namespace kelvo::platform::linux_backend {
namespace {
bool on_app_origin(const char* uri) {
  std::string prefix = std::string(kOrigin) + "/";
  return uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppGtk*>(data);
  SchemeReply reply = answer_scheme_request(app->config(), webkit_uri_scheme_request_get_uri(request),
                                            webkit_uri_scheme_request_get_path(request));
  GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(reply.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, guint(reply.status), reply.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, reply.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", reply.mime_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              reply.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The pages never leave the app: another origin could reach the bridge.
      if (!on_app_origin(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}
// WebKitGTK hands the side buttons (X buttons 8 and 9) to the page as
// button 0 with no buttons held, which reads as a left click that cannot be
// told apart. They are kept from WebKit and given to the page as the DOM
// names them (buttons 3 and 4, Back and Forward), at the element under the
// pointer.
gboolean side_button(GtkWidget* widget, GdkEventButton* event, gpointer) {
  if (event->button != 8 && event->button != 9) return FALSE;
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
  const int button = event->button == 8 ? 3 : 4;
  const bool down = event->type == GDK_BUTTON_PRESS;
  const auto flag = [&](guint mask) { return (event->state & mask) ? "true" : "false"; };
  const std::string x = std::to_string(int(event->x)), y = std::to_string(int(event->y));
  const std::string script =
      "(() => { const t = document.elementFromPoint(" + x + "," + y + ") || document.documentElement;"
      " t.dispatchEvent(new MouseEvent('" + (down ? "mousedown" : "mouseup") +
      "', { bubbles: true, cancelable: true, composed: true, view: window, button: " +
      std::to_string(button) + ", buttons: " + (down ? std::to_string(button == 3 ? 8 : 16) : "0") +
      ", clientX: " + x + ", clientY: " + y + ", screenX: " + std::to_string(int(event->x_root)) +
      ", screenY: " + std::to_string(int(event->y_root)) + ", ctrlKey: " + flag(GDK_CONTROL_MASK) +
      ", shiftKey: " + flag(GDK_SHIFT_MASK) + ", altKey: " + flag(GDK_MOD1_MASK) +
      ", metaKey: " + flag(GDK_SUPER_MASK | GDK_MOD4_MASK) + " })); })()";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(widget), script.c_str(), gssize(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return TRUE;
}
}  // namespace

SchemeReply answer_scheme_request(const ShellConfig& config, const char* uri, const char* path) {
  std::optional<ServedFile> file;
  if (on_app_origin(uri) && config.serve) file = config.serve(path ? path : "");
  if (file) {
    SchemeReply reply{200, "OK", std::move(file->body), std::move(file->mime_type),
                      std::move(file->content_security_policy)};
    if (reply.content_security_policy.empty()) reply.content_security_policy = kNotFoundPolicy;
    return reply;
  }
  // The path only: a query could carry what a page meant for itself.
  log::write(log::Level::Warn, kShellLogTarget,
             std::string("Asset not found: ") + (path && *path ? path : "/"));
  return SchemeReply{404, "Not Found", {}, "text/plain", kNotFoundPolicy};
}

WebKitWebContext* create_web_context(AppGtk& app) {
  const std::string& id = app.config().app_id;
  // The pages' storage holds every captured text and answer: only the user
  // may enter the folders it lives in.
  for (const std::string& folder : {data_directory(id), cache_directory(id)})
    if (Status made = make_private_folder(folder); !made) app.log_after_setup(made.error());
  std::string data = data_directory(id) + "/webview";
  std::string cache = cache_directory(id) + "/webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Without it the bridge still answers the main frame only (see bridge.cpp).
  if (auto guard = place_frame_guard(id); guard) {
    app.frame_guard = std::move(*guard);
    webkit_web_context_set_web_extensions_directory(context, app.frame_guard.path.c_str());
  } else {
    app.log_after_setup("The web process's frame guard has no folder to load from: " + guard.error());
  }
  webkit_web_context_register_uri_scheme(context, kScheme, serve_request, &app, nullptr);
  // Said, so that a page that stays blank shows whether its process was ever asked for.
  g_signal_connect(context, "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext*, gpointer data) {
                     static_cast<AppGtk*>(data)->log_after_setup("Starting a web process for the pages",
                                                                 log::Level::Info);
                   }),
                   &app);
  return context;
}

WebKitWebView* create_web_view(AppGtk& app, WebKitWebView* related,
                               WebKitUserContentManager* content, bool transparent) {
  WebKitSettings* settings = webkit_settings_new();
  // No GPU where this runs; software rendering also keeps the memory down.
  // Not for a view with a transparent margin: the software painter draws a
  // repaint of a part that is not opaque (the card's shadow) over what that
  // part held before, so the margin darkens with each repaint and opening.
  webkit_settings_set_hardware_acceleration_policy(
      settings, transparent ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                            : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  GObject* view;
  // A related view shares the first view's web process.
  if (related)
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                 settings, "user-content-manager", content, nullptr));
  else
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(),
                                 "settings", settings, "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(side_button), nullptr);
  g_signal_connect(view, "button-release-event", G_CALLBACK(side_button), nullptr);
  return WEBKIT_WEB_VIEW(view);
}

}  // namespace kelvo::platform::linux_backend
