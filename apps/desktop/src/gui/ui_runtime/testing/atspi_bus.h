// What the AT-SPI node tests share: a session bus of the test's own with
// the screen-reader flag raised, so the toolkit registers its windows, and
// a way to read the tree from a worker while the main thread runs the
// toolkit's events, as a screen reader in another process would.
#pragma once

#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "gui/ui_runtime/testing/atspi_tree.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "testing/desktop_services.h"

namespace brennvale::ui::testing {

class AccessibilityBus : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    // The bus and the services it activates must not inherit a sanitizer
    // preload meant for Node: the accessibility bus launcher hangs under it.
    const char* preload = std::getenv("LD_PRELOAD");
    const std::string saved = preload ? preload : "";
    unsetenv("LD_PRELOAD");
    const bool started = bus_.Start(&error);
    if (!saved.empty()) setenv("LD_PRELOAD", saved.c_str(), 1);
    ASSERT_TRUE(started) << error;
    bus_.Export();
    // The toolkit registers on the accessibility bus only while a screen
    // reader is said to run; setting the flag activates the bus launcher.
    ASSERT_EQ(SetAccessibilityStatus(bus_.address(), "IsEnabled", true), "");
    ASSERT_EQ(SetAccessibilityStatus(bus_.address(), "ScreenReaderEnabled", true), "");
    ASSERT_EQ(atspi_init(), 0);
    atspi_set_timeout(2000, 10000);
  }
  void TearDown() override {
    atspi_exit();
    // The services the bus activated signal their process group, which is
    // this process's, as the bus goes away.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &previous);
    bus_.Stop();
    sigaction(SIGTERM, &previous, nullptr);
  }

 private:
  brennvale::testing::SessionBus bus_;
};

// Runs `work` off the main thread while the main thread runs the toolkit's
// events: the toolkit answers some requests only from its event loop.
template <typename T>
T OffMainThread(std::function<T()> work) {
  std::future<T> result = std::async(std::launch::async, std::move(work));
  PumpUntil([&] { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
            std::chrono::seconds(60));
  return result.get();
}

// Performs the element's default action (the first one it offers).
inline bool DoDefaultAction(const AtspiNode& node) {
  std::shared_ptr<AtspiAccessible> object = node.object;
  return OffMainThread<bool>([object] {
    AtspiAction* action = atspi_accessible_get_action_iface(object.get());
    if (!action) return false;
    GError* error = nullptr;
    const bool ok = atspi_action_do_action(action, 0, &error) && !error;
    g_clear_error(&error);
    g_object_unref(action);
    return ok;
  });
}

// Reads this process's window titled `title` until `ready` holds for its
// tree (bounded); returns the last tree read.
inline AtspiTree WaitForWindowTree(const std::string& title, const std::function<bool(const AtspiTree&)>& ready,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    AtspiTree tree = OffMainThread<AtspiTree>([title] { return ReadAtspiWindowTree(getpid(), title); });
    if (ready(tree) || std::chrono::steady_clock::now() > end) return tree;
    PumpFor(std::chrono::milliseconds(50));
  }
}

}  // namespace brennvale::ui::testing
