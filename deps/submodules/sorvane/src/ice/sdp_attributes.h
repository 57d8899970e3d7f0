#pragma once

// Readers of the ICE, DTLS and punch lines of a native-peer description.
// Lines are split at LF with one trailing CR dropped; comparisons are exact.

#include <string>
#include <string_view>

namespace sorvane {

inline constexpr std::string_view kRelayUpgradeLine = "a=x-sorvane-relay-upgrade:1";
inline constexpr std::string_view kP2pEnhancementLine = "a=x-sorvane-p2p-enhancement:1";
inline constexpr std::string_view kUdpPunchLine = "a=x-sorvane-udp-punch:1";
inline constexpr std::string_view kUdpPunchRetryLine = "a=x-sorvane-udp-punch-retry:1";
inline constexpr std::string_view kUdpPunchStablePairLine = "a=x-sorvane-udp-punch-stable-pair:1";
inline constexpr std::string_view kUdpPunchFingerprintPrefix = "a=x-sorvane-udp-punch-fingerprint:";
inline constexpr std::string_view kSrtpKeyLayoutLine = "a=x-sorvane-srtp-key-layout:rfc5764";
inline constexpr std::string_view kDtlsFingerprintPrefix = "a=fingerprint:";
inline constexpr std::string_view kFingerprintAlgorithm = "sha-256 ";

struct RemoteSdpFingerprints {
  std::string sdp;    // input without fingerprint lines, each line ending in LF
  std::string dtls;   // upper case, or empty
  std::string punch;  // upper case, or empty
  bool ok = false;
};

std::string ParseIceUfragFromSdp(std::string_view sdp);
RemoteSdpFingerprints ParseDtlsFingerprintFromSdp(std::string_view sdp);

bool SdpHasLine(std::string_view sdp, std::string_view line);
bool SdpHasSingleAttribute(std::string_view sdp, std::string_view prefix, std::string_view line);
bool SdpHasRelayUpgrade(std::string_view sdp);
bool SdpHasP2pEnhancement(std::string_view sdp);
bool SdpHasUdpPunch(std::string_view sdp);
bool SdpHasUdpPunchRetry(std::string_view sdp);
bool SdpHasUdpPunchStablePair(std::string_view sdp);

// Calls fn(line) for each line, LF-split with one trailing CR dropped.
template <typename Fn>
void ForEachSdpLine(std::string_view sdp, Fn&& fn) {
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = sdp.size();
    std::string_view line = sdp.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    pos = last ? sdp.size() : end + 1;
  }
}

}  // namespace sorvane
