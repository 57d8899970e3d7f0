#pragma once

// A StatusNotifierWatcher of a test's own on the session bus that
// DBUS_SESSION_BUS_ADDRESS names: it owns org.kde.StatusNotifierWatcher,
// takes RegisterStatusNotifierItem and says a host is registered, as a
// desktop's panel would. The items' menus are read and clicked through
// com.canonical.dbusmenu, as the panel reads and clicks them. Its bus
// connection is served on a thread of its own; stopped by the destructor.

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brennvale::testing {

class StatusNotifierWatcher {
 public:
  struct Item {
    std::string service;
    std::string path;
  };
  struct MenuEntry {
    int32_t id = 0;
    std::string label;  // empty for a separator
    std::string type;
  };

  StatusNotifierWatcher() = default;
  ~StatusNotifierWatcher() { Stop(); }
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  // Empty once the name is owned.
  std::string Start();
  void Stop();

  std::vector<Item> Items();
  // The item's menu, in order, from its "Menu" object; empty when it
  // cannot be read.
  std::vector<MenuEntry> Menu(const Item& item, std::string* error = nullptr);
  // A click on the entry, as a panel sends it.
  bool Click(const Item& item, int32_t id, std::string* error = nullptr);

 private:
  static void OnMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError**, gpointer self);
  std::string MenuPath(const Item& item, std::string* error);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Item> items_;
  // Each item's menu object, read once as a panel does.
  std::vector<std::pair<std::string, std::string>> menu_paths_;  // service + path, menu
};

}  // namespace brennvale::testing
