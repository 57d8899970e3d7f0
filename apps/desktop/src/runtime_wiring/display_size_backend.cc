// The settings side of the remembered remote display sizes.

#include "runtime_wiring/display_size_backend.h"

#include <utility>

#include "logging/app_logger.h"
#include "settings/remote_display_size_store.h"

namespace brennvale::runtime_wiring {
namespace {

class StoreBackend : public DisplaySizeBackend {
 public:
  explicit StoreBackend(const std::filesystem::path& cache_directory) {
    if (cache_directory.empty()) return;
    const std::filesystem::path path = cache_directory / kRemoteDisplaySizeFile;
    // A damaged file starts empty; the next save writes it afresh.
    if (!store_.Load(path)) BV_LOG_WARN("Could not load remembered remote display resolutions");
  }

  std::vector<WiredDisplaySize> Lookup(const std::string& device_key) override {
    std::vector<WiredDisplaySize> out;
    for (const DisplaySizeEntry& e : store_.Lookup(device_key)) {
      WiredDisplaySize size{e.display_key, e.width, e.height};
      if (e.pixel_size) {
        size.has_pixel_size = true;
        size.pixel_width = e.pixel_size->first;
        size.pixel_height = e.pixel_size->second;
      }
      out.push_back(std::move(size));
    }
    return out;
  }

  bool Save(const std::string& device_key, const WiredDisplaySize& entry) override {
    DisplaySizeEntry e{entry.display_key, entry.width, entry.height, std::nullopt};
    if (entry.has_pixel_size) e.pixel_size = std::make_pair(entry.pixel_width, entry.pixel_height);
    return store_.Save(device_key, e);
  }

 private:
  RemoteDisplaySizeStore store_;
};

}  // namespace

std::unique_ptr<DisplaySizeBackend> MakeDisplaySizeBackend(const std::filesystem::path& cache_directory) {
  return std::make_unique<StoreBackend>(cache_directory);
}

}  // namespace brennvale::runtime_wiring
