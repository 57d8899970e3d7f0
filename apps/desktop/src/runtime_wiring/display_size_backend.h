#pragma once

// The remembered remote display sizes, as the wiring hands them over (the
// settings store and the runtime have records of the same name).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brennvale::runtime_wiring {

struct WiredDisplaySize {
  std::string display_key;
  int32_t width = 0;
  int32_t height = 0;
  int32_t pixel_width = 0;
  int32_t pixel_height = 0;
  bool has_pixel_size = false;
};

class DisplaySizeBackend {
 public:
  virtual ~DisplaySizeBackend() = default;
  virtual std::vector<WiredDisplaySize> Lookup(const std::string& device_key) = 0;
  virtual bool Save(const std::string& device_key, const WiredDisplaySize& entry) = 0;
};

// The store's file in `cache_directory`; empty keeps the sizes in memory.
std::unique_ptr<DisplaySizeBackend> MakeDisplaySizeBackend(const std::filesystem::path& cache_directory);

}  // namespace brennvale::runtime_wiring
