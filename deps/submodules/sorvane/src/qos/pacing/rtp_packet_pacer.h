#pragma once

// What the congestion-control side asks of a pacer.

#include <optional>
#include <vector>

#include "qos/network_types.h"
#include "qos/units.h"

namespace sorvane::webrtc {

class RtpPacketPacer {
 public:
  virtual ~RtpPacketPacer() = default;
  virtual void CreateProbeClusters(std::vector<ProbeClusterConfig> configs) = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual void SetCongested(bool congested) = 0;
  virtual void SetPacingRates(DataRate pacing_rate, DataRate padding_rate) = 0;
  virtual TimeDelta OldestPacketAge() const = 0;
  virtual DataSize QueuedDataSize() const = 0;
  virtual std::optional<Timestamp> FirstSentPacketTime() const = 0;
  virtual TimeDelta ExpectedQueueDelay() const = 0;
  virtual void SetQueueTimeLimit(TimeDelta limit) = 0;
  virtual void SetAccountForAudioPackets(bool account) = 0;
  virtual void SetIncludeOverhead() = 0;
  virtual void SetTransportOverhead(DataSize overhead) = 0;
};

}  // namespace sorvane::webrtc
