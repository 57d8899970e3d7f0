#pragma once

// Reading a peer's session description: SSRC and stream labels, SRTP
// capability, abs-send-time ids, video feedback, payload-type choice, and
// the text the ICE agent is given. Pure functions over the text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/session_description.h"

namespace sorvane {

struct AudioDataSrtpCapability {
  bool valid = false;
  bool present = false;
  bool operator==(const AudioDataSrtpCapability&) const = default;
};
AudioDataSrtpCapability ParseAudioDataSrtpCapability(std::string_view text);

// "a=ssrc-group:FID <primary> <retransmission>" with two distinct non-zero numbers.
std::optional<std::pair<uint32_t, uint32_t>> ParseSsrcGroupFid(std::string_view line);

// Streams a section announces, by label.
struct RemoteStreams {
  std::map<std::string, uint32_t> ssrcs;
  std::map<std::string, uint32_t> rtx_ssrcs;   // video only
  std::map<std::string, bool> reliability;     // data only
};

// Reads the SSRC lines of one section (kind "video", "audio" or "data") and
// removes them from it.
RemoteStreams ParseSsrcFromSdpAndRemove(std::string& section, std::string_view kind);

// abs-send-time ids of one kind, from the section or else the session part.
std::optional<AbsSendTimeIds> GetRemoteAbsSendTimeIds(std::string_view remote, std::string_view kind);

VideoFeedback ParseRemoteVideoFeedback(std::string_view video_section, int32_t payload_type);

// The negotiated video type, or nothing without a common type.
std::optional<int32_t> NegotiateVideoPayloadType(std::string_view remote, const std::vector<int32_t>& local_list,
                                                 int32_t local_preferred);

// The first type of the kind's media line that the local list holds.
std::optional<int32_t> NegotiateListedPayloadType(std::string_view remote, std::string_view kind,
                                                  const std::vector<int32_t>& local_list);

// The peer's punch capabilities, rebuilt so only well-formed, single lines pass.
std::string CarryPunchCapabilities(std::string_view remote, std::string agent_text);

// Relay upgrade, direct-path enhancement and key layout lines of the peer
// that the agent text lacks, each appended as CR LF, line, CR LF.
std::string CarryCapabilityLines(std::string_view remote, std::string agent_text);

// The agent's share of the peer's description and the streams it announces.
struct SplitDescription {
  std::string agent_text;  // before fingerprint handling
  RemoteStreams video;
  RemoteStreams audio;
  RemoteStreams data;
  bool has_video = false;
  bool has_audio = false;
  bool has_data = false;
};
// Each media section runs to the next media line, so SSRC lines written
// after the candidates (trickle off) are read as well.
SplitDescription SplitRemoteDescription(std::string_view remote);

// The agent text with its fingerprints moved to the end, once each kind;
// nothing when the fingerprint lines are unreadable.
std::optional<std::string> NormalizeAgentFingerprints(const std::string& agent_text, const std::string& dtls,
                                                      const std::string& punch);

}  // namespace sorvane
