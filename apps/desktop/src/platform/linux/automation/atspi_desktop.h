#pragma once

// Desktop automation through AT-SPI: the accessibility tree of the
// applications registered on the session's accessibility bus, element
// actions, application launch from desktop entries and address opening with
// xdg-open.

#include <chrono>
#include <string>

#include "gui/features/automation/desktop_snapshot.h"

namespace brennvale {

class AtspiDesktopBackend : public DesktopBackend {
 public:
  // Walks stop after `walk_budget`; every AT-SPI call waits at most
  // `call_timeout`, so one request never holds the main thread for long.
  explicit AtspiDesktopBackend(std::chrono::milliseconds walk_budget = std::chrono::milliseconds(1200),
                               std::chrono::milliseconds call_timeout = std::chrono::milliseconds(100));

  nlohmann::json DesktopCapabilities() override;
  DesktopSnapshot DesktopWindows() override;
  DesktopSnapshot DesktopTree(int64_t pid, int max_nodes, int max_depth) override;
  nlohmann::json LaunchApplication(const std::string& application) override;
  nlohmann::json OpenUrl(const std::string& url) override;

 private:
  bool Available();

  std::chrono::milliseconds walk_budget_;
  std::chrono::milliseconds call_timeout_;
};

}  // namespace brennvale
