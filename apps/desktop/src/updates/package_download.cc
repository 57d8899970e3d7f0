/*
 * Fetches an update package over HTTPS into a file and accepts it only if its size and SHA-256
 * match the artifact. DownloadPackage streams the body under RunWithDeadline, then has
 * VerifyPackage read the finished file back from disk. The caller shares two atomics with it:
 * progress is written as chunks arrive, and cancel may be raised from another thread at any time.
 */
#include "updates/package_download.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "updates/https_deadline.h"

namespace brennvale::updater {
namespace {

// The digits are lowercase, and VerifyPackage compares them as text, so the expected hash has to
// be lowercase too.
std::string Hex(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

}  // namespace

bool UpdateMirror(std::string& host, int& port) {
  const char* mirror = std::getenv("BRENNVALE_UPDATE_HOST");
  if (mirror == nullptr || *mirror == '\0') return false;
  const std::string text = mirror;
  const size_t colon = text.rfind(':');
  // Only a single colon separates a port. In "::1" the first and last colon differ, so the whole
  // text is the host.
  const bool has_port = colon != std::string::npos && text.find(':') == colon;
  host = has_port ? text.substr(0, colon) : text;
  if (has_port) {
    // atoi gives 0 for text without a number, which the range check turns away like 70000, and the
    // port stays as it was.
    const int given = std::atoi(text.c_str() + colon + 1);
    if (given > 0 && given <= 65535) port = given;
  }
  return true;
}

DownloadHost DefaultDownloadHost() {
  DownloadHost where;
  UpdateMirror(where.host, where.port);
  return where;
}

void DownloadPackage(const Artifact& artifact, const std::filesystem::path& destination,
                     std::atomic<int32_t>& progress, const std::atomic<bool>& cancel, const DownloadHost& where) {
  const std::string host = where.host.empty() ? DownloadBaseUrl().substr(8) : where.host;
  httplib::SSLClient client(host, where.port);
  client.set_connection_timeout(10, 0);
  client.set_read_timeout(30, 0);
  client.set_write_timeout(10, 0);
  client.enable_server_certificate_verification(true);
  client.set_follow_location(false);

  std::ofstream file(destination, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("Cannot create update download");
  // Stays at or below artifact.size, which keeps the subtraction in the receiver from wrapping:
  // with size 100 and 90 received, a chunk of 11 is refused before it is written.
  uint64_t received = 0;
  int status = 0;
  std::optional<httplib::Result> result;
  // The return value is not needed: a request stopped at the limit shows up as a failed result or
  // a short count.
  RunWithDeadline(client, where.overall_limit, [&] {
    result.emplace(client.Get(
        "/" + artifact.filename,
        [&](const httplib::Response& response) {
          status = response.status;
          return response.status == 200 && !cancel.load();
        },
        [&](const char* data, size_t length) {
          // Never more than announced: the chunk that would pass the size
          // ends the transfer.
          if (cancel.load() || length > artifact.size - received) return false;
          file.write(data, static_cast<std::streamsize>(length));
          received += length;
          progress.store(artifact.size == 0 ? 0 : static_cast<int32_t>(received * 100 / artifact.size));
          return file.good();
        }));
  }, &cancel);
  // Closing flushes the buffer, so a late write error shows in fail() below and VerifyPackage
  // reads the complete file.
  file.close();
  // A failed download leaves no package behind.
  std::error_code ignored;
  const bool ok = *result && status == 200 && !file.fail() && received == artifact.size && !cancel.load();
  if (!ok) {
    // The error code overload keeps a failed removal from replacing the error that is reported.
    std::filesystem::remove(destination, ignored);
    throw std::runtime_error(cancel.load() ? "Update cancelled" : "Update download failed");
  }
  try {
    VerifyPackage(destination, artifact);
  } catch (...) {
    std::filesystem::remove(destination, ignored);
    throw;
  }
}

void VerifyPackage(const std::filesystem::path& path, const Artifact& artifact) {
  std::ifstream file(path, std::ios::binary);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!file || !digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("Cannot read update package");
  std::vector<char> buffer(65536);
  uint64_t total = 0;
  for (;;) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize n = file.gcount();
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
    if (total > artifact.size || EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<size_t>(n)) != 1)
      throw std::runtime_error("Update package size/hash failed");
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Reaching the end of the file tells a complete read from one that broke off. A file that is too
  // short is caught here, one that is too long already in the loop.
  if (!file.eof() || file.bad() || total != artifact.size || EVP_DigestFinal_ex(digest.get(), out, &size) != 1 ||
      Hex(out, size) != artifact.sha256)
    throw std::runtime_error("Update package verification failed");
}

}  // namespace brennvale::updater
