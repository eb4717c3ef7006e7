// GTK, GDK, GLib and WebKit report through GLib's log. Their warnings and
// criticals become Warn lines of the log facility (target: their log
// domain); before the facility is registered, and for everything else, GLib
// writes as it always does.
#include <glib.h>

#include <mutex>
#include <string>

#include "platform/linux/shell/shell_internal.h"
#include "base/log.h"

namespace kelvo::platform::linux_backend {
namespace {

GLogWriterOutput write_record(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                              gpointer) {
  kelvo::log::Level to;
  if (level & G_LOG_LEVEL_ERROR) to = kelvo::log::Level::Error;
  else if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) to = kelvo::log::Level::Warn;
  else return g_log_writer_default(level, fields, n_fields, nullptr);

  std::string domain = "glib", message;
  for (gsize i = 0; i < n_fields; ++i) {
    const char* value = static_cast<const char*>(fields[i].value);
    if (!value) continue;
    std::string_view key = fields[i].key;
    std::size_t len = fields[i].length < 0 ? std::char_traits<char>::length(value)
                                           : std::size_t(fields[i].length);
    if (key == "GLIB_DOMAIN") domain.assign(value, len);
    else if (key == "MESSAGE") message.assign(value, len);
  }
  // One record is one line.
  for (char& c : message)
    if (c == '\n' || c == '\r') c = ' ';
  if (!kelvo::log::write(to, domain, message))
    return g_log_writer_default(level, fields, n_fields, nullptr);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_toolkit_logs() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_record, nullptr, nullptr); });
}

}  // namespace kelvo::platform::linux_backend
