/*
 * Stands in for the platform's accessibility layer: it returns the lists a test has put in windows
 * and tree, and keeps a record of the calls it gets. Elements made by Element write to the same
 * object's actions, so a test can see which requests got as far as acting.
 */
#pragma once

// A desktop backend whose windows and trees the test sets, and which records
// the actions its elements perform.

#include <string>
#include <utility>
#include <vector>

#include "gui/features/automation/desktop_snapshot.h"

namespace brennvale::testing {

// Elements hold a pointer to the backend that made them, so it must outlive them and not move.
class FakeDesktopBackend : public DesktopBackend {
 public:
  nlohmann::json DesktopCapabilities() override {
    return {{"available", true}, {"backend", "fake"}, {"accessibility_permission", trusted}, {"windows", trusted},
            {"tree", trusted},   {"launch", true},    {"open_url", true}};
  }
  DesktopSnapshot DesktopWindows() override { return windows; }
  // The limits are recorded but not applied, so a caller that needs a shorter list has to cut it
  // itself.
  DesktopSnapshot DesktopTree(int64_t pid, int max_nodes, int max_depth) override {
    tree_calls.push_back({pid, max_nodes, max_depth});
    return tree;
  }
  nlohmann::json LaunchApplication(const std::string& application) override {
    launched.push_back(application);
    return {{"accepted", true}, {"state", "requested"}};
  }
  nlohmann::json OpenUrl(const std::string& url) override {
    opened.push_back(url);
    return {{"accepted", true}};
  }

  // An element whose actions are recorded here.
  DesktopElement Element(nlohmann::json description) {
    DesktopElement element;
    element.description = std::move(description);
    element.perform = [this](const std::string& op, const std::string& value) {
      actions.emplace_back(op, value);
      return nlohmann::json{{"accepted", true}};
    };
    // Reads tree when called, not when the element is made, and adds nothing to tree_calls.
    element.expand = [this](int, int) { return tree; };
    return element;
  }

  // Changes only what DesktopCapabilities reports; windows and trees are still returned when it is
  // false.
  bool trusted = true;
  DesktopSnapshot windows;
  DesktopSnapshot tree;
  struct TreeCall {
    int64_t pid;
    int max_nodes;
    int max_depth;
  };
  std::vector<TreeCall> tree_calls;
  std::vector<std::string> launched;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::string>> actions;
};

}  // namespace brennvale::testing
