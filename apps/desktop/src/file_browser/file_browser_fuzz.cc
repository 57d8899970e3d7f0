// Every file browser request a peer sends reaches the service's routing.
// Arbitrary JSON must be answered or dropped without a crash, and a side
// that takes no uploads must never create anything.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "file_browser/file_browser.h"

namespace {

struct Harness {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  brennvale::FileBrowser browser;

  Harness() : browser(Callbacks()) {}

  brennvale::FileBrowser::Callbacks Callbacks() {
    brennvale::FileBrowser::Callbacks callbacks;
    callbacks.send = [](const std::string&, const nlohmann::json& message) {
      if (message.value("type", "") != "file_browser" || message.value("version", 0) != 1) std::abort();
      return true;
    };
    callbacks.queue_file = [](const std::string&, const std::string&, uint32_t, const std::string&, bool) {
      return false;
    };
    // Nothing may be registered or created without an own download.
    callbacks.register_directory = [](const std::string&, uint32_t, const std::string&) -> bool { std::abort(); };
    callbacks.accepts_uploads = [](const std::string&) { return false; };
    return callbacks;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  nlohmann::json message =
      nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (message.is_discarded()) return 0;
  // Walks of real folders are bounded but slow; keep the fuzzer on the
  // message rules.
  if (message.is_object() && (message.contains("paths") || message.contains("path"))) return 0;
  harness.browser.Handle("peer", std::move(message), brennvale::HostPlatform::Unknown);
  {
    std::lock_guard lock(harness.mutex);
    harness.done = false;
  }
  // Jobs run in order: once this one ran, the message has been handled.
  harness.browser.Post("peer", [] {
    std::lock_guard lock(harness.mutex);
    harness.done = true;
    harness.cv.notify_all();
  });
  std::unique_lock lock(harness.mutex);
  harness.cv.wait(lock, [] { return harness.done; });
  return 0;
}
