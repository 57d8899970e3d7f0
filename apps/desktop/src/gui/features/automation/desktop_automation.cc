#include "gui/features/automation/desktop_automation.h"

#include <stdexcept>

namespace brennvale {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kSnapshotLifetime = 30s;
constexpr int kSnapshotLifetimeMs = 30000;
constexpr size_t kMaxTextBytes = 4096;
constexpr size_t kMaxValueBytes = 16384;
constexpr size_t kMaxReplyElements = 128;
constexpr size_t kMaxReplyBytes = 48000;

[[noreturn]] void InvalidArgument() { throw std::invalid_argument("INVALID_ARGUMENT"); }
[[noreturn]] void Fail(const char* code) { throw std::runtime_error(code); }

void CheckText(const std::string& text) {
  if (text.empty() || text.size() > kMaxTextBytes) InvalidArgument();
  if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) InvalidArgument();
}

int64_t IntegerOr(const json& request, const char* key, int64_t fallback) {
  if (!request.contains(key)) return fallback;
  // A fraction or a number past 64 bits is no count: converting it would be undefined.
  const json& value = request.at(key);
  if (value.is_number_float() || (value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX)) InvalidArgument();
  return value.get<int64_t>();
}

json BuildSnapshotReply(DesktopSnapshotStore& store, const std::string& controller_id, DesktopSnapshot snapshot,
                        DesktopSnapshotStore::Clock::time_point now) {
  json elements = json::array();
  size_t total = 0;
  for (size_t i = 0; i < snapshot.elements.size(); ++i) {
    json copy = snapshot.elements[i].description;
    copy["element_id"] = uint64_t(i);
    total += copy.dump(-1, ' ', false, json::error_handler_t::replace).size();
    if (i < kMaxReplyElements && total <= kMaxReplyBytes) {
      elements.push_back(std::move(copy));
      continue;
    }
    snapshot.truncated = true;
    snapshot.elements.resize(i);
    break;
  }
  ++store.issued;
  const std::string id = "ui_" + std::to_string(store.issued);
  auto& snapshots = store.snapshots();
  if (snapshots.size() >= DesktopSnapshotStore::kMaxSnapshots) snapshots.pop_front();
  snapshots.push_back(StoredDesktopSnapshot{id, controller_id, now + kSnapshotLifetime,
                                            std::move(snapshot.elements), snapshot.truncated});
  return json{{"snapshot_id", id},
              {"expires_in_ms", kSnapshotLifetimeMs},
              {"elements", std::move(elements)},
              {"truncated", snapshots.back().truncated},
              {"coordinate_space", "desktop_native"}};
}

}  // namespace

json HandleDesktopRequest(DesktopBackend& backend, DesktopSnapshotStore& store, const std::string& controller_id,
                          const json& request) {
  const auto now = store.Now();
  auto& snapshots = store.snapshots();
  while (!snapshots.empty() && now >= snapshots.front().expiry) snapshots.pop_front();

  const std::string operation = request.at("operation").get<std::string>();
  if (operation == "capabilities") return backend.DesktopCapabilities();
  if (operation == "open_url" || operation == "launch") {
    const std::string value = request.at(operation == "open_url" ? "url" : "application").get<std::string>();
    CheckText(value);
    if (operation == "launch") return backend.LaunchApplication(value);
    if (value.rfind("https://", 0) == 0 || value.rfind("http://", 0) == 0) return backend.OpenUrl(value);
    Fail("INVALID_URL");
  }

  const DesktopElement* element = nullptr;
  std::string element_snapshot;
  DesktopElement element_copy;
  if (request.contains("snapshot_id")) {
    const std::string snapshot_id = request.at("snapshot_id").get<std::string>();
    auto found = snapshots.end();
    for (auto it = snapshots.begin(); it != snapshots.end(); ++it) {
      if (it->id == snapshot_id && it->owner == controller_id) {
        found = it;
        break;
      }
    }
    if (found == snapshots.end()) Fail("STALE_UI_SNAPSHOT");
    // Only a whole number names an element: converting a fraction or a
    // number past 64 bits would be undefined.
    const json& id = request.at("element_id");
    if (!id.is_number_integer() || (id.is_number_unsigned() && id.get<uint64_t>() > INT64_MAX)) Fail("INVALID_ELEMENT");
    const int64_t element_id = id.get<int64_t>();
    if (element_id < 0 || uint64_t(element_id) >= found->elements.size()) Fail("INVALID_ELEMENT");
    element_copy = found->elements[size_t(element_id)];
    element = &element_copy;
    element_snapshot = found->id;
  }

  if (operation == "windows" || operation == "tree") {
    const int64_t max_nodes = IntegerOr(request, "max_nodes", 128);
    const int64_t max_depth = IntegerOr(request, "max_depth", 8);
    const int64_t pid = IntegerOr(request, "pid", 0);
    if (max_nodes < 1 || max_nodes > 128 || max_depth < 0 || max_depth > 16 || pid < 0) InvalidArgument();
    DesktopSnapshot snapshot;
    if (operation == "windows") {
      snapshot = backend.DesktopWindows();
    } else if (element != nullptr) {
      if (!element->expand) Fail("UNSUPPORTED_OPERATION");
      snapshot = element->expand(int(max_nodes), int(max_depth));
    } else {
      snapshot = backend.DesktopTree(pid, int(max_nodes), int(max_depth));
    }
    return BuildSnapshotReply(store, controller_id, std::move(snapshot), now);
  }

  if (operation != "activate" && operation != "press" && operation != "focus" && operation != "set_value") {
    Fail("UNSUPPORTED_OPERATION");
  }
  if (element == nullptr || !element->perform) Fail("INVALID_ELEMENT");
  const std::string value = request.contains("value") ? request.at("value").get<std::string>() : std::string();
  if (value.size() > kMaxValueBytes || value.find('\0') != std::string::npos) InvalidArgument();
  if (element->description.value("secure", false)) Fail("SECURE_ELEMENT");
  std::erase_if(snapshots, [&](const StoredDesktopSnapshot& s) { return s.id == element_snapshot; });
  return element->perform(operation, value);
}

}  // namespace brennvale
