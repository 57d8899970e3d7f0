#pragma once

// ICE (RFC 8445) on libnice: one stream with one component, its agent on the
// GLib main loop that every transport of the process shares. Candidates are
// trickled both ways as SDP "candidate:" lines.

#include <glib.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "datachannel/ice_configuration.h"
#include "datachannel/transport.h"
#include "thread_annotations/thread_annotations.h"

typedef struct _NiceAgent NiceAgent;

namespace rtc::impl {

// The one GLib main-loop thread of the process, started by the first
// transport and kept until the process ends (agents close asynchronously on
// it, after their transport is gone).
class IceMainLoop {
 public:
  // Null when the thread could not be started.
  static IceMainLoop* Shared();

  GMainContext* context() const { return context_; }
  bool OnLoopThread() const { return g_main_context_is_owner(context_) != FALSE; }
  // Runs `task` on the loop thread and waits for it; inline on that thread.
  void Run(const std::function<void()>& task);
  // Closes `agent` on the loop and drops it when done (call on the loop).
  void CloseAgent(NiceAgent* agent);

 private:
  IceMainLoop();
  // At exit: lets closing agents finish (bounded), then stops the loop, so
  // nothing runs on it while the process tears its statics down.
  void Shutdown();
  void Park();
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GThread* thread_ = nullptr;
  std::mutex closing_mutex_;
  std::condition_variable closed_;
  int closing_ = 0;
  bool parked_ = false;
};

class IceTransport : public Transport {
 public:
  enum class State { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
  enum class GatheringState { New, InProgress, Complete };
  using CandidateCallback = std::function<void(std::string candidate)>;
  using StateCallback = std::function<void(State)>;
  using GatheringStateCallback = std::function<void(GatheringState)>;

  // Throws std::logic_error without a main loop and std::runtime_error when
  // libnice refuses the agent or the stream.
  IceTransport(const Configuration& config, CandidateCallback on_candidate, StateCallback on_state,
               GatheringStateCallback on_gathering);
  ~IceTransport() override;
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  void SetControlling(bool controlling);
  std::pair<std::string, std::string> LocalCredentials() const;  // ufrag, pwd
  bool SetRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  // "candidate:..." with or without "a="; false when libnice cannot read it.
  bool AddRemoteCandidate(const std::string& candidate);
  void SetRemoteGatheringDone();
  bool GatherLocalCandidates();
  // The selected pair as candidate lines (local, remote).
  std::optional<std::pair<std::string, std::string>> SelectedPair() const;

  bool Send(std::span<const uint8_t> datagram) override;
  State state() const EXCLUDES(mutex_);
  GatheringState gatheringState() const EXCLUDES(mutex_);
  // Detaches from the agent; no callback runs after it returns.
  void Stop();

 private:
  static void OnComponentState(NiceAgent*, guint stream, guint component, guint state, gpointer self);
  static void OnCandidate(NiceAgent*, void* candidate, gpointer self);
  static void OnGatheringDone(NiceAgent*, guint stream, gpointer self);
  static void OnNiceReceive(NiceAgent*, guint stream, guint component, guint length, gchar* data, gpointer self);

  void AddTurnServer(NiceAgent* agent, const IceServer& server);
  // The agent with a reference of the caller's, or null after Stop.
  NiceAgent* Agent() const EXCLUDES(agent_mutex_);
  void ChangeState(State state) EXCLUDES(mutex_);
  void ChangeGathering(GatheringState state) EXCLUDES(mutex_);

  IceMainLoop* const loop_;
  NiceAgent* agent_ GUARDED_BY(agent_mutex_) = nullptr;
  mutable std::mutex agent_mutex_;
  guint stream_ = 0;
  const CandidateCallback on_candidate_;
  const StateCallback on_state_;
  const GatheringStateCallback on_gathering_;

  mutable std::mutex mutex_;
  State state_ GUARDED_BY(mutex_) = State::New;
  GatheringState gathering_ GUARDED_BY(mutex_) = GatheringState::New;
};

const char* IceStateName(IceTransport::State state);

// The "stun-servers" text for `servers`: every STUN server with a host, at
// most eight, "host:port" (IPv6 literals in brackets, port 3478 for 0).
std::string StunServerList(const std::vector<IceServer>& servers);

}  // namespace rtc::impl
