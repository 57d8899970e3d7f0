/*
 * Replaces the ICE transport with one that opens no sockets itself. Operations are logged as short
 * strings, while descriptions and the candidate go to the signal sender as JSON. An offerer
 * becomes ready in SetRemoteSdp, an answerer at the end of GatherCandidates. State callbacks run
 * synchronously on the calling thread with no lock held, so they may call back into the transport.
 * The factory presets result codes and keeps its transports for inspection.
 */
#pragma once

// A transport that exchanges canned descriptions and one host candidate
// through the signal sender and reports the ICE states a real one would:
// "gathering", "connecting", then "secure_ready" once both descriptions
// are known.

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "pc/ice_transport.h"

namespace sorvane::testing {

// mutex_ guards the parameters and callbacks, calls_mutex_ guards the log. The two are never held
// together, so there is no lock order to keep.
class FakeIceTransport final : public IceTransportInterface {
 public:
  explicit FakeIceTransport(IceTransportArgs args) : args_(std::move(args)) {}

  int32_t SetParameters(const IceTransportParameters& parameters) override {
    {
      std::lock_guard lock(mutex_);
      parameters_ = parameters;
    }
    return Record("SetParameters");
  }
  // Not logged, so a test checks it through Callbacks() rather than Calls().
  void SetCallbacks(IceTransportCallbacks callbacks) override {
    std::lock_guard lock(mutex_);
    callbacks_ = std::move(callbacks);
  }
  int32_t InitIceTransmission(const IceServerConfiguration&) override {
    // Logged before the configured result is returned, so a failed initialisation still appears in
    // Calls().
    Record("InitIceTransmission");
    return init_result.load();
  }
  int32_t AddVideoStream(const std::string& label) override { return Record("video:" + label); }
  int32_t AddAudioStream(const std::string& label, bool) override {
    return Record("audio:" + label);
  }
  // With label "input" this logs "data:input:reliable" for a reliable stream and "data:input"
  // otherwise.
  int32_t AddDataStream(const std::string& label, bool reliable) override {
    return Record("data:" + label + (reliable ? ":reliable" : ""));
  }
  int32_t SendOffer() override {
    // Logging comes first, so the call is on record even when sending the description fails.
    Record("SendOffer");
    return SendDescription("offer");
  }
  int32_t SendAnswer() override {
    Record("SendAnswer");
    return SendDescription("answer");
  }
  // The order is fixed: "gathering" is reported, the candidate is sent, and only then does an
  // answerer report that it is ready.
  int32_t GatherCandidates() override {
    Record("GatherCandidates");
    State("gathering");
    std::string address = "127.0.0.1";
    {
      // The lock covers only this read. It must be released before Ready(), whose callbacks may
      // call Callbacks() or Parameters() and would otherwise deadlock.
      std::lock_guard lock(mutex_);
      if (callbacks_.direct_mode == 1) address = callbacks_.local_direct_address;
    }
    nlohmann::json candidate = {
        {"type", "new_candidate"},
        {"transmission_id", args_.transmission_id},
        {"user_id", args_.local_user_id},
        {"remote_user_id", args_.remote_user_id},
        {"sdp", "candidate:1 1 udp 2130706431 " + address + " 50000 typ host"},
        {"ufrag", "fake"}};
    // The sender's result is not passed on; this method returns 0 either way, unlike
    // SendDescription.
    args_.sender->Send(candidate.dump());
    if (!args_.offerer) Ready();
    return 0;
  }
  int32_t SetRemoteSdp(const std::string& sdp) override {
    Record("SetRemoteSdp:" + sdp);
    // A nonzero result stops here: the call is logged, but an offerer reports neither "connecting"
    // nor "secure_ready".
    if (sdp_result.load() != 0) return sdp_result.load();
    remote_sdp_set_ = true;
    if (args_.offerer) Ready();
    return 0;
  }
  // Only the candidate text reaches the log; the second argument is dropped.
  int32_t AddRemoteCandidate(const std::string& candidate, const std::string&) override {
    return Record("AddRemoteCandidate:" + candidate);
  }
  int32_t DestroyIceTransmission() override { return Record("DestroyIceTransmission"); }
  int32_t SendVideoFrame(const SorvaneVideoFrame&, const std::string& label) override {
    return Record("SendVideoFrame:" + label);
  }
  int32_t SendAudioFrame(const SorvaneAudioFrame&, const std::string& label) override {
    return Record("SendAudioFrame:" + label);
  }
  int32_t SendDataFrame(const uint8_t*, size_t, const std::string& label) override {
    return Record("SendDataFrame:" + label);
  }
  int32_t SendReliableDataFrame(const uint8_t*, size_t, const std::string& label) override {
    Record("SendReliableDataFrame:" + label);
    return 0;
  }
  // The deadline is ignored and the configured answer comes back at once.
  int32_t FlushReliableData(std::chrono::steady_clock::time_point) override {
    Record("FlushReliableData");
    return flush_result.load();
  }
  int32_t RequestKeyFrame(const std::string& label) override {
    return Record("RequestKeyFrame:" + label);
  }
  int32_t RequestKeyFrames() override { return Record("RequestKeyFrames"); }
  // This and the following setters log only their name, so a test cannot read the values passed
  // from Calls().
  int32_t UpdateVideoBitrateLimit(int32_t) override { return Record("UpdateVideoBitrateLimit"); }
  int32_t SetVideoSendPaused(bool) override { return Record("SetVideoSendPaused"); }
  int32_t SetAudioSendPaused(bool) override { return Record("SetAudioSendPaused"); }
  int32_t UpdateVideoResolution(int32_t, int32_t) override {
    return Record("UpdateVideoResolution");
  }
  int32_t UpdateVideoSettings(int32_t, int32_t, int32_t) override {
    return Record("UpdateVideoSettings");
  }

  // Reports `state` as the transport's own thread would.
  void State(const std::string& state) {
    // The state callback is optional; without one the report is skipped.
    if (args_.on_ice_state) args_.on_ice_state(state, args_.remote_user_id);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(calls_mutex_);
    return calls_;
  }
  IceTransportParameters Parameters() {
    std::lock_guard lock(mutex_);
    return parameters_;
  }
  // Needs no lock because args_ is const after construction.
  const IceTransportArgs& args() const { return args_; }
  IceTransportCallbacks Callbacks() {
    std::lock_guard lock(mutex_);
    return callbacks_;
  }

  std::atomic<int32_t> init_result{0};
  std::atomic<int32_t> sdp_result{0};
  std::atomic<int32_t> flush_result{SORVANE_FLUSH_DRAINED};

 private:
  // Returns 0 so that an override can log and report success in one expression.
  int32_t Record(const std::string& call) {
    std::lock_guard lock(calls_mutex_);
    calls_.push_back(call);
    return 0;
  }
  // The type is also written into the SDP's s= line, so the receiver's "SetRemoteSdp:" log entry
  // shows whether it was given the offer or the answer.
  int32_t SendDescription(const char* type) {
    nlohmann::json message = {{"type", type},
                              {"transmission_id", args_.transmission_id},
                              {"user_id", args_.local_user_id},
                              {"remote_user_id", args_.remote_user_id},
                              {"sdp", std::string("v=0\r\na=ice-ufrag:fake\r\ns=") + type + "\r\n"}};
    return args_.sender->Send(message.dump());
  }
  // Both states are delivered before this returns, with "connecting" first.
  void Ready() {
    State("connecting");
    State("secure_ready");
  }

  const IceTransportArgs args_;
  std::mutex mutex_;
  IceTransportParameters parameters_;
  IceTransportCallbacks callbacks_;  // guarded by mutex_
  std::mutex calls_mutex_;
  std::vector<std::string> calls_;
  bool remote_sdp_set_ = false;
};

class FakeIceTransportFactory final : public IceTransportFactory {
 public:
  std::shared_ptr<IceTransportInterface> Create(IceTransportArgs args) override {
    auto transport = std::make_shared<FakeIceTransport>(std::move(args));
    // Copied before the transport is returned, so its first call already sees these results.
    // `flush_result` is not copied and has to be set on the transport itself.
    transport->init_result = init_result.load();
    transport->sdp_result = sdp_result.load();
    std::lock_guard lock(mutex_);
    created_.push_back(transport);
    return transport;
  }
  std::vector<std::shared_ptr<FakeIceTransport>> Created() {
    std::lock_guard lock(mutex_);
    return created_;
  }
  // Changes here affect only transports created afterwards.
  std::atomic<int32_t> init_result{0};
  std::atomic<int32_t> sdp_result{0};

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeIceTransport>> created_;
};

}  // namespace sorvane::testing
