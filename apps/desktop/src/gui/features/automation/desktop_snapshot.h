#pragma once

// A flat list of user-interface elements in walk order, as a platform's
// accessibility layer reads them, each with the callables that act on it
// later or walk below it.

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace brennvale {

struct DesktopSnapshot;

struct DesktopElement {
  nlohmann::json description;
  // (operation, value) -> reply object; empty when the element cannot act.
  std::function<nlohmann::json(const std::string& operation, const std::string& value)> perform;
  // (max_nodes, max_depth) -> the tree below the element; may be empty.
  std::function<DesktopSnapshot(int max_nodes, int max_depth)> expand;
};

struct DesktopSnapshot {
  std::vector<DesktopElement> elements;
  bool truncated = false;
};

// What the dispatcher needs of the platform's accessibility layer.
class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;
  virtual nlohmann::json DesktopCapabilities() = 0;
  virtual DesktopSnapshot DesktopWindows() = 0;
  virtual DesktopSnapshot DesktopTree(int64_t pid, int max_nodes, int max_depth) = 0;
  virtual nlohmann::json LaunchApplication(const std::string& application) = 0;
  virtual nlohmann::json OpenUrl(const std::string& url) = 0;
};

// Cuts to at most `limit` bytes at a character boundary, turns control bytes
// other than line feed into spaces, and replaces invalid UTF-8 with U+FFFD.
std::string CleanUiText(const std::string& text, size_t limit);

}  // namespace brennvale
