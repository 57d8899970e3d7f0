// Automation requests come from peers: any JSON object must end in a reply
// or a std::exception, never a crash, and never leave more snapshots than
// the store holds.
#include <cstddef>
#include <cstdint>

#include "gui/features/automation/desktop_automation.h"
#include "gui/features/automation/testing/fake_desktop_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static brennvale::testing::FakeDesktopBackend backend = [] {
    brennvale::testing::FakeDesktopBackend b;
    for (int i = 0; i < 5; ++i) {
      b.tree.elements.push_back(b.Element({{"role", "button"}, {"name", "b"}, {"parent", i - 1}, {"secure", i == 3}}));
    }
    b.windows = b.tree;
    return b;
  }();
  static brennvale::DesktopSnapshotStore store;
  const nlohmann::json request = nlohmann::json::parse(data, data + size, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return 0;
  for (const char* controller : {"a", "b"}) {
    try {
      brennvale::HandleDesktopRequest(backend, store, controller, request);
    } catch (const std::exception&) {
    }
  }
  if (store.snapshots().size() > brennvale::DesktopSnapshotStore::kMaxSnapshots) __builtin_trap();
  return 0;
}
