#pragma once

// One side of an ICE session for tests: an IceAgent with the transport's
// callbacks recorded, plus helpers that connect two such peers.

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ice/ice_agent.h"

namespace sorvane::testing {

struct IceTestPeerOptions {
  bool controlling = false;
  bool srtp = true;
  uint8_t turn_mode = 0;
  bool trickle = true;
  std::vector<std::string> local_addresses;  // pinned host addresses; system list when empty
  IceServerConfiguration config;             // expiry filled in when 0
  TraversalRecord traversal;
  IceAgentEnvironment environment;
  // Off: received datagrams are only counted, so long runs hold no memory.
  bool keep_received = true;
};

class IceTestPeer {
 public:
  explicit IceTestPeer(IceTestPeerOptions options);
  ~IceTestPeer();

  IceAgent& agent() { return *agent_; }
  int Create();

  // Starts gathering and waits (bounded) for its end.
  bool GatherAndWait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Local description with the DTLS lines when SRTP is on.
  std::string Description();

  bool WaitForState(int state, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForDtlsDone(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForReceived(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForSelectedPair(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::vector<int> states();
  std::vector<std::vector<uint8_t>> received();
  size_t received_count();
  std::vector<int32_t> direct_errors();
  int dtls_done_count();
  int selected_pair_count();

 private:
  static void OnState(NiceAgent*, guint, guint, guint state, gpointer self);
  static void OnCandidate(NiceAgent*, NiceCandidate*, gpointer self);
  static void OnGatheringDone(NiceAgent*, guint, gpointer self);
  static void OnSelectedPair(NiceAgent*, guint, guint, const char*, const char*, gpointer self);
  static void OnReceive(NiceAgent*, guint, guint, guint length, gchar* bytes, const NiceAddress* from,
                        gpointer self);
  static void OnDtlsDone(gpointer self);
  bool WaitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& done);

  std::unique_ptr<IceAgent> agent_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> states_;
  const bool keep_received_;
  std::vector<std::vector<uint8_t>> received_;
  size_t received_count_ = 0;
  std::vector<int32_t> direct_errors_;
  bool gathering_done_ = false;
  bool selected_pair_ = false;
  int dtls_done_ = 0;
  int selected_pairs_ = 0;
};

// Exchanges descriptions (answer side may be edited) and signals the end
// of candidates on both sides. Returns false when either side refuses.
bool ConnectPeers(IceTestPeer& offerer, IceTestPeer& answerer,
                  const std::function<std::string(std::string)>& edit_offer = {},
                  const std::function<std::string(std::string)>& edit_answer = {});

// A configuration that does not expire during a test.
IceServerConfiguration FreshConfiguration(std::vector<IceServer> servers = {});

// Replaces the fingerprint values in a description with another valid one,
// or with the given one.
std::string ReplaceFingerprints(const std::string& sdp);
std::string WithFingerprint(const std::string& sdp, const std::string& fingerprint);
// Removes every line that starts with `prefix`.
std::string RemoveLines(const std::string& sdp, const std::string& prefix);

}  // namespace sorvane::testing
