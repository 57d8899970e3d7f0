#include "platform/linux/automation/system_info.h"

#include <gio/gio.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "logging/app_logger.h"

namespace brennvale {
namespace {

constexpr int kCallTimeoutMs = 500;

struct ObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v != nullptr) g_variant_unref(v);
  }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;

Connection SystemBus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = nullptr;
  if (address.empty()) {
    // Without a system bus socket there is no logind to ask.
    if (access("/run/dbus/system_bus_socket", F_OK) != 0 && g_getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) {
      return nullptr;
    }
    connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  } else {
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  if (error != nullptr) g_error_free(error);
  return Connection(connection);
}

Variant Call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* args,
             const GVariantType* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.login1", path, interface, method, args,
                                                reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
                                                &error);
  if (error != nullptr) g_error_free(error);
  return Variant(reply);
}

// The logind session object of this process, empty when there is none.
std::string SessionPath(GDBusConnection* bus) {
  Variant reply = Call(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSessionByPID",
                       g_variant_new("(u)", guint32(getpid())), G_VARIANT_TYPE("(o)"));
  if (!reply) return {};
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  return path != nullptr ? path : "";
}

// A boolean property of the session, empty when it cannot be read.
std::optional<bool> SessionFlag(GDBusConnection* bus, const std::string& session, const char* name) {
  Variant reply = Call(bus, session.c_str(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.freedesktop.login1.Session", name), G_VARIANT_TYPE("(v)"));
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  Variant holder(value);
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(value) != FALSE;
}

}  // namespace

std::string GetHostName() {
  char buffer[256] = {};
  if (gethostname(buffer, sizeof(buffer) - 1) != 0) {
    BV_LOG_ERROR("gethostname failed");
    return {};
  }
  return std::string(buffer);
}

ScreenLock::ScreenLock(std::string system_bus_address) : address_(std::move(system_bus_address)) {}

int ScreenLock::IsScreenLocked() {
  Connection bus = SystemBus(address_);
  const std::string session = bus ? SessionPath(bus.get()) : std::string();
  uses_logind_.store(!session.empty());
  if (session.empty()) return 0;
  const std::optional<bool> locked = SessionFlag(bus.get(), session, "LockedHint");
  if (!locked) return 0;
  if (*locked) return 2;
  // A session its seat has switched away from (another user in front) is not the console's: its state is unknown.
  return SessionFlag(bus.get(), session, "Active").value_or(false) ? 1 : 0;
}

bool ScreenLock::LockScreen() {
  Connection bus = SystemBus(address_);
  const std::string session = bus ? SessionPath(bus.get()) : std::string();
  uses_logind_.store(!session.empty());
  if (session.empty()) {
    BV_LOG_WARN("Screen lock is unavailable: no logind session");
    return false;
  }
  Variant reply = Call(bus.get(), session.c_str(), "org.freedesktop.login1.Session", "Lock", nullptr, nullptr);
  if (!reply) {
    BV_LOG_WARN("Screen lock request failed");
    return false;
  }
  return true;
}

namespace {
ScreenLock& ProcessScreenLock() {
  static ScreenLock lock;
  return lock;
}
}  // namespace

int IsScreenLocked() { return ProcessScreenLock().IsScreenLocked(); }
bool LockScreen() { return ProcessScreenLock().LockScreen(); }

}  // namespace brennvale
