/*
 * Runs a private D-Bus daemon and answers Inhibit calls on it from a background GLib loop,
 * recording each granted lock with the read end of its pipe. The constructor starts the bus, then
 * waits until the loop thread has connected and claimed the name, so a test checks serving()
 * before it points code at address(). Calls arrive on the loop thread while the test queries from
 * its own; the mutex guards the list they share. Teardown stops that thread before it releases
 * anything the thread uses.
 */
#pragma once

// logind's Inhibit on a private message bus of the test's own: each call
// hands out the write end of a pipe, so the test sees from the read end
// whether the caller still holds the lock (the end closes with the last
// descriptor). Set DBUS_SYSTEM_BUS_ADDRESS to address() for the code under
// test.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brennvale::testing {

class FakeLogind {
 public:
  struct Lock {
    std::string what, who, why, mode;
    int read_end = -1;
  };

  FakeLogind() {
    // Starting the bus unsets DISPLAY (against X11 autolaunch); the X
    // clients under test still need it.
    const char* display = getenv("DISPLAY");
    // Copied because the pointer from getenv may not survive the variable being unset.
    const std::string saved_display = display ? display : "";
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    if (display) setenv("DISPLAY", saved_display.c_str(), 1);
    address_ = g_test_dbus_get_bus_address(bus_);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> ready;
    thread_ = std::thread([this, &ready] {
      // Must come before Serve(), since GDBus delivers method calls to the context that is
      // thread-default when the object is registered. It also makes this thread the owner of
      // context_.
      g_main_context_push_thread_default(context_);
      ready.set_value(Serve());
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    serving_ = ready.get_future().get();
  }
  ~FakeLogind() {
    // As the loop thread owns context_, the quit is queued there and not run here, so it takes
    // effect even if g_main_loop_run has yet to start.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
    // No mutex needed: the thread that appends has been joined.
    for (const Lock& lock : locks_) close(lock.read_end);
  }
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  bool serving() const { return serving_; }
  const std::string& address() const { return address_; }

  // The copies share the descriptors, which this object still owns, so callers must not close
  // read_end.
  std::vector<Lock> locks() {
    std::lock_guard lock(mutex_);
    return locks_;
  }
  // The caller still holds the lock handed out at `index`.
  bool Held(size_t index) {
    std::lock_guard lock(mutex_);
    if (index >= locks_.size()) return false;
    pollfd p{locks_[index].read_end, POLLIN, 0};
    // The zero timeout makes this a snapshot: 0 while a write end is open, 1 once the last one
    // closes and poll reports POLLHUP.
    return poll(&p, 1, 0) == 0;  // nothing to read and no hang-up
  }

 private:
  static constexpr char kXml[] =
      "<node><interface name='org.freedesktop.login1.Manager'>"
      "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
      "</interface></node>";

  // Runs on thread_. The loop starts even when this returns false, so teardown is the same either
  // way.
  bool Serve() {
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_) return false;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeLogind::OnCall, nullptr, nullptr, {}};
    // Exported before the name is requested, so whoever sees the name can already reach the
    // object.
    const guint registered = g_dbus_connection_register_object(connection_, "/org/freedesktop/login1",
                                                               info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    if (registered == 0) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (!reply) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;  // primary owner
  }

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* fake = static_cast<FakeLogind*>(self);
    const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    // "&s" borrows strings from parameters; the Lock below makes its own copies.
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    if (std::string(method) != "Inhibit" || pipe(ends) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no pipe");
      return;
    }
    {
      // Recorded before the reply, so a caller that has its descriptor is already in locks_.
      std::lock_guard lock(fake->mutex_);
      fake->locks_.push_back({what, who, why, mode, ends[0]});
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
    // The 0 is an index into fds, not a descriptor number.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
    // Without this the write end would stay open in this process and Held() would remain true
    // after the caller let go.
    g_object_unref(fds);
  }

  GTestDBus* bus_ = nullptr;
  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  bool serving_ = false;
  std::mutex mutex_;
  // In order of arrival and never shrunk, so an index stays valid after its lock is released.
  std::vector<Lock> locks_;
};

}  // namespace brennvale::testing
