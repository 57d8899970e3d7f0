#include "runtime/testing/file_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

namespace brennvale::testing {
namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext NewSha256() {
  DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) context.reset();
  return context;
}

std::string Finish(DigestContext& context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace

std::string FileSha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  DigestContext context = NewSha256();
  if (!in || !context) return {};
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(in.gcount())) != 1) return {};
  }
  if (!in.eof()) return {};
  return Finish(context);
}

std::string WriteRandomFile(const std::filesystem::path& path, uint64_t size) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  DigestContext context = NewSha256();
  if (!random || !out || !context) return {};
  std::vector<char> buffer(1 << 20);
  for (uint64_t left = size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    if (!random.read(buffer.data(), static_cast<std::streamsize>(n))) return {};
    out.write(buffer.data(), static_cast<std::streamsize>(n));
    if (EVP_DigestUpdate(context.get(), buffer.data(), n) != 1) return {};
    left -= n;
  }
  out.close();
  return out ? Finish(context) : std::string();
}

}  // namespace brennvale::testing
