// Other WebRTC stacks as judges of the rtc layer: Debian's python3-aiortc
// (testing/aiortc_peer.py) and the system Chromium driven by playwright-core
// (testing/browser/sdp_check.mjs). Every run is bounded in time.
#pragma once

#include <string>
#include <vector>

namespace rtc_testing {

struct JudgeResult {
  int exit_code = -1;
  std::string output;  // stdout, then stderr
};

// False when /usr/bin/python3 cannot import aiortc.
bool AiortcAvailable();
JudgeResult RunAiortcPeer(const std::string& mode, const std::string& argument);
// False without /usr/bin/chromium or without playwright-core installed
// (npm ci in testing/browser).
bool ChromiumAvailable();
JudgeResult RunChromium(const std::string& mode, const std::string& argument);
// A file in the temporary directory holding `contents`, removed with the object.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& contents);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace rtc_testing
