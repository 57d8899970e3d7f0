/*
 * Counts the holders of libsrtp across the process, so that the first constructor runs srtp_init
 * and the last Release runs srtp_shutdown, both under one mutex.
 */
#include "srtp_library/srtp_library.h"

#include <srtp2/srtp.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace brennvale {
namespace {

std::mutex& Mutex() {
  static std::mutex mutex;
  return mutex;
}
int uses = 0;

}  // namespace

SrtpLibraryUse::SrtpLibraryUse() {
  std::lock_guard lock(Mutex());
  if (uses == 0) {
    const srtp_err_status_t status = srtp_init();
    if (status != srtp_err_status_ok) {
      throw std::runtime_error("srtp_init failed: status " + std::to_string(static_cast<int>(status)));
    }
  }
  // Raised only after srtp_init succeeded: a throwing constructor gets no destructor call, so a
  // count taken earlier would never be given back.
  ++uses;
}

SrtpLibraryUse::~SrtpLibraryUse() { Release(); }

SrtpLibraryUse::SrtpLibraryUse(SrtpLibraryUse&& other) noexcept : held_(other.held_) { other.held_ = false; }

SrtpLibraryUse& SrtpLibraryUse::operator=(SrtpLibraryUse&& other) noexcept {
  if (this != &other) {
    Release();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void SrtpLibraryUse::Release() {
  if (!held_) return;
  held_ = false;
  std::lock_guard lock(Mutex());
  if (--uses == 0) srtp_shutdown();
}

int SrtpLibraryUse::Count() {
  std::lock_guard lock(Mutex());
  return uses;
}

}  // namespace brennvale
