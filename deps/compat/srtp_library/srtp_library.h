#pragma once

// libsrtp2 keeps one state for the whole process: srtp_init sets it up and
// refuses to run a second time, and srtp_shutdown tears it down under every
// other user. Each user holds a SrtpLibraryUse while it has sessions; the
// first use sets the library up and the last one tears it down.

namespace brennvale {

class SrtpLibraryUse {
 public:
  // Throws std::runtime_error "srtp_init failed: status <n>"; the next use
  // tries again.
  SrtpLibraryUse();
  ~SrtpLibraryUse();
  SrtpLibraryUse(SrtpLibraryUse&& other) noexcept;
  SrtpLibraryUse& operator=(SrtpLibraryUse&& other) noexcept;
  SrtpLibraryUse(const SrtpLibraryUse&) = delete;
  SrtpLibraryUse& operator=(const SrtpLibraryUse&) = delete;

  // Uses held in the process now.
  static int Count();

 private:
  void Release();

  bool held_ = true;
};

}  // namespace brennvale
