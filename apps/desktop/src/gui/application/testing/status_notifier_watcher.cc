#include "gui/application/testing/status_notifier_watcher.h"

#include <cstdlib>
#include <future>

namespace brennvale::testing {
namespace {

constexpr char kInterface[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

std::string Take(GError** error) {
  std::string text = *error ? (*error)->message : "failed";
  g_clear_error(error);
  return text;
}

void CollectEntries(GVariant* node, std::vector<StatusNotifierWatcher::MenuEntry>* out, bool root) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  if (!root) {
    StatusNotifierWatcher::MenuEntry entry;
    entry.id = id;
    const gchar* text = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(properties, "type", "&s", &text)) entry.type = text;
    out->push_back(entry);
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  for (GVariant* child; (child = g_variant_iter_next_value(&iter));) {
    GVariant* inner = g_variant_get_variant(child);
    CollectEntries(inner, out, false);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
}

}  // namespace

void StatusNotifierWatcher::OnMethodCall(GDBusConnection* connection, const gchar* sender, const gchar*,
                                         const gchar*, const gchar* method, GVariant* parameters,
                                         GDBusMethodInvocation* invocation, gpointer self) {
  auto* watcher = static_cast<StatusNotifierWatcher*>(self);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An object path names the item on the caller's own connection.
    Item item;
    if (service && service[0] == '/') {
      item = {sender, service};
    } else {
      item = {service ? service : "", "/StatusNotifierItem"};
    }
    {
      std::lock_guard lock(watcher->mutex_);
      watcher->items_.push_back(item);
    }
    const std::string announced = item.service + item.path;
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", announced.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierWatcher::OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                               const gchar* property, GError**, gpointer self) {
  auto* watcher = static_cast<StatusNotifierWatcher*>(self);
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  std::lock_guard lock(watcher->mutex_);
  for (const Item& item : watcher->items_) g_variant_builder_add(&builder, "s", (item.service + item.path).c_str());
  return g_variant_builder_end(&builder);
}

std::string StatusNotifierWatcher::Start() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return "no session bus";
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<std::string> started;
  std::future<std::string> result = started.get_future();
  thread_ = std::thread([this, address = std::string(address), &started] {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    std::string problem;
    if (!bus_) problem = "connecting: " + Take(&error);
    if (problem.empty()) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, &error);
      static const GDBusInterfaceVTable kVTable = {&StatusNotifierWatcher::OnMethodCall,
                                                   &StatusNotifierWatcher::OnGetProperty, nullptr, {}};
      registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &kVTable,
                                                        this, nullptr, &error);
      g_dbus_node_info_unref(node);
      if (registration_ == 0) problem = "registering: " + Take(&error);
    }
    if (problem.empty()) {
      // 4: do not queue; 1 in the reply: the primary owner.
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, &error);
      guint32 answer = 0;
      if (reply) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
      }
      if (answer != 1) problem = "the name is owned by someone else or the call failed";
      g_clear_error(&error);
    }
    started.set_value(problem);
    if (problem.empty()) g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  const std::string problem = result.get();
  if (!problem.empty()) Stop();
  return problem;
}

void StatusNotifierWatcher::Stop() {
  if (!loop_) return;
  g_main_loop_quit(loop_);
  if (thread_.joinable()) thread_.join();
  if (bus_) {
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  bus_ = nullptr;
  registration_ = 0;
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  loop_ = nullptr;
  context_ = nullptr;
}

std::vector<StatusNotifierWatcher::Item> StatusNotifierWatcher::Items() {
  std::lock_guard lock(mutex_);
  return items_;
}

std::string StatusNotifierWatcher::MenuPath(const Item& item, std::string* error) {
  // A bus name is the program's one connection: its item's menu stays where it was.
  const std::string key = item.service + item.path;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [known, menu] : menu_paths_) {
      if (known == key) return menu;
    }
  }
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item.service.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &e);
  if (!reply) {
    if (error) *error = "Menu: " + Take(&e);
    g_clear_error(&e);
    return {};
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string path;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) path = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (path.empty() && error) *error = "the item names no menu";
  if (!path.empty()) {
    std::lock_guard lock(mutex_);
    menu_paths_.emplace_back(key, path);
  }
  return path;
}

std::vector<StatusNotifierWatcher::MenuEntry> StatusNotifierWatcher::Menu(const Item& item, std::string* error) {
  std::vector<MenuEntry> entries;
  const std::string path = MenuPath(item, error);
  if (path.empty()) return entries;
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item.service.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!reply) {
    if (error) *error = "GetLayout: " + Take(&e);
    g_clear_error(&e);
    return entries;
  }
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  CollectEntries(layout, &entries, true);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

bool StatusNotifierWatcher::Click(const Item& item, int32_t id, std::string* error) {
  const std::string path = MenuPath(item, error);
  if (path.empty()) return false;
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item.service.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &e);
  if (!reply) {
    if (error) *error = "Event: " + Take(&e);
    g_clear_error(&e);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace brennvale::testing
