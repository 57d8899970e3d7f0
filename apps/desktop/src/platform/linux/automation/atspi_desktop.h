#pragma once

// Desktop automation through AT-SPI: the accessibility tree of the
// applications registered on the session's accessibility bus, element
// actions, application launch from desktop entries and address opening with
// xdg-open. A window is activated through the X window manager, as GTK's
// windows refuse an accessibility focus grab.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "gui/features/automation/desktop_snapshot.h"

namespace brennvale {

class AtspiDesktopBackend : public DesktopBackend {
 public:
  struct Options {
    // Walks stop after `walk_budget`; every AT-SPI call waits at most
    // `call_timeout`, so one request never holds the main thread for long.
    std::chrono::milliseconds walk_budget{1200};
    std::chrono::milliseconds call_timeout{100};
    // How long a request waits for AT-SPI while the drop-folder lookup holds
    // it (file_manager_folder.h) before it answers BUSY.
    std::chrono::milliseconds lock_wait{300};
    // How long an address opening waits for xdg-open to fail: it may stay
    // until the browser it started ends, so a later exit is not waited for.
    std::chrono::milliseconds opener_wait{300};
    // How long activating a window waits for the window manager to report
    // it active.
    std::chrono::milliseconds activate_wait{1000};
    // Asked once the accessibility bus answers, before and after the work
    // of a request; empty grants access. Tests withdraw access with it.
    std::function<bool()> permitted;
  };

  AtspiDesktopBackend();
  explicit AtspiDesktopBackend(Options options);

  nlohmann::json DesktopCapabilities() override;
  DesktopSnapshot DesktopWindows() override;
  DesktopSnapshot DesktopTree(int64_t pid, int max_nodes, int max_depth) override;
  nlohmann::json LaunchApplication(const std::string& application) override;
  nlohmann::json OpenUrl(const std::string& url) override;

 private:
  bool Available() const;

  std::chrono::milliseconds walk_budget_;
  std::chrono::milliseconds lock_wait_;
  std::chrono::milliseconds opener_wait_;
  std::chrono::milliseconds activate_wait_;
  // Shared with the snapshot elements' callables, which may outlive a request.
  std::shared_ptr<const std::function<bool()>> available_;
};

}  // namespace brennvale
