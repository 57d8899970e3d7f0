// Automation requests come from peers: any JSON object must end in a reply
// or a std::exception, never a crash, and never leave more snapshots than
// the store holds. An input is one request or an array of requests handled
// in order, so later ones can name the snapshots earlier ones made; each
// input has a backend and a store of its own, which keeps a run repeatable
// and every input's memory its own.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "gui/features/automation/desktop_automation.h"
#include "gui/features/automation/testing/fake_desktop_backend.h"

constexpr size_t kMaxRequests = 16;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nlohmann::json input = nlohmann::json::parse(data, data + size, nullptr, false);
  if (input.is_discarded()) return 0;
  if (!input.is_object() && !(input.is_array() && input.size() <= kMaxRequests)) return 0;
  brennvale::testing::FakeDesktopBackend backend;
  for (int i = 0; i < 5; ++i) {
    backend.tree.elements.push_back(
        backend.Element({{"role", "button"}, {"name", "b"}, {"parent", i - 1}, {"secure", i == 3}}));
  }
  backend.windows = backend.tree;
  // A clock that moves three seconds a request, so snapshots also expire.
  auto now = brennvale::DesktopSnapshotStore::Clock::time_point{};
  brennvale::DesktopSnapshotStore store([&now] { return now; });
  const nlohmann::json requests = input.is_array() ? input : nlohmann::json::array({input});
  for (const auto& request : requests) {
    now += std::chrono::seconds(3);
    if (!request.is_object()) continue;
    for (const char* controller : {"a", "b"}) {
      try {
        brennvale::HandleDesktopRequest(backend, store, controller, request);
      } catch (const std::exception&) {
      }
    }
    if (store.snapshots().size() > brennvale::DesktopSnapshotStore::kMaxSnapshots) __builtin_trap();
  }
  return 0;
}
