/*
 * Asks two independent sources whether a tray icon would be drawn: a D-Bus property on the session
 * bus, then the owner of an X selection. Failing to reach either one counts as no host there, not
 * as an error. TrayHostPresent tries the bus first and opens an X connection only if that says no.
 */
#include "platform/linux/tray/tray_host.h"

#include <X11/Xlib.h>
#include <gio/gio.h>

#include <memory>

#include "platform/linux/screen_capturer/x11_connection.h"

namespace brennvale::platform {

bool StatusNotifierHostRegistered() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // No auto-start: a watcher nobody runs is no host.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 250, nullptr, &error);
  // Drops just this function's reference; the session connection is shared within the process.
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The reply type only promises some variant, so its content is checked before being read as a
  // boolean.
  const bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

bool XEmbedTrayOwned(const std::string& display) {
  std::unique_ptr<X11Connection> connection = X11Connection::Open(display);
  if (!connection) return false;
  Display* d = connection->display();
  // The selection is named per screen: a display of ":0.1" has default screen 1 and gives
  // _NET_SYSTEM_TRAY_S1.
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
  return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != None;
}

bool TrayHostPresent(std::string* why_not) {
  if (StatusNotifierHostRegistered() || XEmbedTrayOwned()) return true;
  // Written only on failure; on success the caller's string keeps its old content.
  if (why_not)
    *why_not = "no StatusNotifier host is registered on the session bus and no XEmbed system tray owns the screen";
  return false;
}

}  // namespace brennvale::platform
