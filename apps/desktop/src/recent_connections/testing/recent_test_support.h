#pragma once

// Helpers of the recent-connection tests: files in a temporary folder, the
// legacy enciphering of older versions, and an NV12 test frame.

#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brennvale::testing {

inline constexpr std::array<uint8_t, 16> kLegacyKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
inline constexpr std::array<uint8_t, 16> kLegacyIv = {21, 22, 23, 24, 25, 26, 27, 28,
                                                      29, 30, 31, 32, 33, 34, 35, 36};

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline nlohmann::json ReadJson(const std::filesystem::path& path) {
  return nlohmann::json::parse(ReadText(path), nullptr, false);
}

inline unsigned ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0xffffffffu;
  return st.st_mode & 07777;
}

inline int64_t UnixMtime(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

// What an older version wrote for a password: one AES-128-CBC block, hex.
inline std::string EncipherLegacy(const std::string& password, const std::array<uint8_t, 16>& key = kLegacyKey,
                                  const std::array<uint8_t, 16>& iv = kLegacyIv) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  uint8_t out[32];
  int length = 0;
  int final_length = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx.get(), out, &length, reinterpret_cast<const uint8_t*>(password.data()),
                    static_cast<int>(password.size()));
  EVP_EncryptFinal_ex(ctx.get(), out + length, &final_length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < length + final_length; ++i) {
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 15]);
  }
  return hex;
}

// A uniform NV12 frame of the given size and luma/chroma values.
inline std::vector<uint8_t> Nv12Frame(int width, int height, uint8_t y = 120, uint8_t u = 90, uint8_t v = 200) {
  const size_t chroma_stride = static_cast<size_t>((width + 1) / 2 * 2);
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height, y);
  for (int row = 0; row < (height + 1) / 2; ++row) {
    for (size_t i = 0; i < chroma_stride; i += 2) {
      frame.push_back(u);
      frame.push_back(v);
    }
  }
  return frame;
}

// Every file under the folder whose bytes hold the text.
inline std::vector<std::string> FilesHolding(const std::filesystem::path& folder, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    if (ReadText(entry.path()).find(text) != std::string::npos) found.push_back(entry.path().string());
    if (entry.path().filename().string().find(text) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

}  // namespace brennvale::testing
