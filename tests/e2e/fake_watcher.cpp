// A StatusNotifier watcher and host stand-in for tests: owns the watcher's
// name on the session bus, accepts item registrations and prints each as
// "registered <sender> <service>".
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

namespace {
// Only the members declared here are routed to the handlers below; the two signals are declared so
// clients may subscribe to them.
const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <property name="ProtocolVersion" type="i" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <signal name="StatusNotifierItemRegistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Every method call gets an empty reply; host registration is accepted without any other effect.
void on_call(GDBusConnection* bus, const char* sender, const char* path, const char* iface,
             const char* method, GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const char* service = nullptr;
    // The "&s" format borrows the string from params, so service is valid only during this call.
    g_variant_get(params, "(&s)", &service);
    // The sender is the registering client's unique bus name, which the test can match against the
    // service it announced.
    std::printf("registered %s %s\n", sender, service);
    std::fflush(stdout);
    // A null destination broadcasts the signal to every listener on the bus.
    g_dbus_connection_emit_signal(bus, nullptr, path, iface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service), nullptr);
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

// A host is always reported as registered, and the item list is always empty because registrations
// are printed, not stored.
GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* name,
                 GError**, gpointer) {
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_strv(nullptr, 0);
}
}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // With no set_property handler, every property can only be read.
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  // interfaces[0] is the single interface that kXml declares.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  // "watching" is printed only once the name is acquired, so a test can wait for it before
  // starting items; if the name is lost or cannot be had, the process exits with 2.
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer) {
        std::printf("watching\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const char*, gpointer) { std::exit(2); }, nullptr, nullptr);
  // The loop never returns; the process runs until the test kills it.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
