// Another WebRTC stack as a live peer in a child process (the system
// Chromium through testing/browser/live_peer.mjs, aiortc through
// testing/aiortc_peer.py live): lines "kind payload" both ways with \\, \n
// and \r escaped. The child is killed when the object goes, at the latest.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "datachannel/peer_connection.h"

namespace rtc_testing {

std::string EscapeLine(const std::string& text);
std::string UnescapeLine(const std::string& text);

class LivePeer {
 public:
  explicit LivePeer(std::vector<std::string> argv);
  ~LivePeer();
  LivePeer(const LivePeer&) = delete;
  LivePeer& operator=(const LivePeer&) = delete;

  bool started() const { return pid_ > 0; }
  void Send(const std::string& kind, const std::string& payload = "");
  // The payload of the next line of `kind` (lines of other kinds stay queued);
  // nullopt on timeout or when the child ended. An "error" line is returned
  // for any kind, prefixed "error: ".
  std::optional<std::string> Wait(const std::string& kind, std::chrono::milliseconds timeout);
  // Every line seen so far, for failure messages.
  std::string Transcript();

  // Trickles `pc`'s candidates to the child and the child's loopback
  // candidates to `pc`; other addresses are never tried.
  void Bridge(const std::shared_ptr<rtc::PeerConnection>& pc);
  // Candidates that came before the remote description; call once it is set.
  void AddPendingCandidates();

 private:
  void ReadLoop();

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, std::string>> lines_;
  std::string transcript_;
  bool ended_ = false;
  std::weak_ptr<rtc::PeerConnection> bridged_;
  std::vector<std::string> pending_candidates_;
};

// The system Chromium running testing/browser/live_peer.mjs (`script`),
// once its page is loaded; null with `error` set otherwise.
std::unique_ptr<LivePeer> StartBrowserPeer(const std::string& script, std::string* error);

// Our offer to `peer`, its answer back, then candidates both ways; true
// once the answer is set. Candidates in the answer itself are used too.
bool OfferTo(LivePeer& peer, rtc::PeerConnection& pc, std::string* error);

}  // namespace rtc_testing
