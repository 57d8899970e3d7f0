/*
 * Scans a session description line by line through ForEachSdpLine, keeping no state between calls.
 * The fingerprint parser also rebuilds the description without the lines it consumed, and it
 * succeeds or fails as a whole. The punch checks build on each other: stable pair needs retry, and
 * retry needs punch, so a later capability is reported only together with the earlier ones.
 */
#include "ice/sdp_attributes.h"

#include <cctype>

#include "ice/remote_candidate.h"

namespace sorvane {
namespace {

// 32 pairs of digits with 31 colons between them: 64 + 31.
constexpr size_t kFingerprintLength = 95;

// Upper-cased value, or empty when it is not 32 colon-separated hex pairs.
std::string NormalizeFingerprint(std::string_view value) {
  if (value.size() != kFingerprintLength) return {};
  std::string out(value);
  for (size_t i = 0; i < out.size(); ++i) {
    // Colons belong at 2, 5 and so on up to 92; the last pair fills 93 and 94.
    if (i % 3 == 2) {
      if (out[i] != ':') return {};
    } else {
      if (!std::isxdigit(static_cast<unsigned char>(out[i]))) return {};
      out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
    }
  }
  return out;
}

}  // namespace

std::string ParseIceUfragFromSdp(std::string_view sdp) {
  std::string ufrag;
  bool found = false;
  ForEachSdpLine(sdp, [&](std::string_view line) {
    if (!found && line.starts_with("a=ice-ufrag:")) {
      ufrag = TrimWhitespace(line.substr(12));
      found = true;
    }
  });
  return ufrag;
}

RemoteSdpFingerprints ParseDtlsFingerprintFromSdp(std::string_view sdp) {
  RemoteSdpFingerprints result;
  bool failed = false;
  ForEachSdpLine(sdp, [&](std::string_view line) {
    if (failed) return;
    std::string* slot = nullptr;
    std::string_view rest;
    if (line.starts_with(kUdpPunchFingerprintPrefix)) {
      slot = &result.punch;
      rest = line.substr(kUdpPunchFingerprintPrefix.size());
    } else if (line.starts_with(kDtlsFingerprintPrefix)) {
      slot = &result.dtls;
      rest = line.substr(kDtlsFingerprintPrefix.size());
    } else {
      result.sdp.append(line);
      result.sdp.push_back('\n');
      return;
    }
    if (!rest.starts_with(kFingerprintAlgorithm)) {
      failed = true;
      return;
    }
    const std::string value = NormalizeFingerprint(rest.substr(kFingerprintAlgorithm.size()));
    // A repeated line is fine while it normalizes to the same value, so a lower-case copy of an
    // upper-case one passes.
    if (value.empty() || (!slot->empty() && *slot != value)) {
      failed = true;
      return;
    }
    *slot = value;
  });
  // A failure drops everything collected, sdp included. Having no fingerprint at all is not a
  // failure: ok is then true with dtls and punch empty.
  if (failed || (!result.dtls.empty() && !result.punch.empty() && result.dtls != result.punch)) {
    return {};
  }
  result.ok = true;
  return result;
}

bool SdpHasLine(std::string_view sdp, std::string_view line) {
  bool found = false;
  ForEachSdpLine(sdp, [&](std::string_view l) { found = found || l == line; });
  return found;
}

bool SdpHasSingleAttribute(std::string_view sdp, std::string_view prefix, std::string_view line) {
  int count = 0;
  bool equal = false;
  ForEachSdpLine(sdp, [&](std::string_view l) {
    if (l.starts_with(prefix)) {
      ++count;
      // Holds the outcome of the latest match, which is meaningful only because the result also
      // demands a count of one: values 1 and 2 together give false, as does the same line twice.
      equal = l == line;
    }
  });
  return count == 1 && equal;
}

bool SdpHasRelayUpgrade(std::string_view sdp) { return SdpHasLine(sdp, kRelayUpgradeLine); }
bool SdpHasP2pEnhancement(std::string_view sdp) { return SdpHasLine(sdp, kP2pEnhancementLine); }

bool SdpHasUdpPunch(std::string_view sdp) {
  // The colon in the prefix keeps the retry, stable-pair and fingerprint lines out of the count.
  return SdpHasSingleAttribute(sdp, "a=x-sorvane-udp-punch:", kUdpPunchLine);
}

bool SdpHasUdpPunchRetry(std::string_view sdp) {
  return SdpHasUdpPunch(sdp) &&
         SdpHasSingleAttribute(sdp, "a=x-sorvane-udp-punch-retry:", kUdpPunchRetryLine);
}

bool SdpHasUdpPunchStablePair(std::string_view sdp) {
  return SdpHasUdpPunchRetry(sdp) &&
         SdpHasSingleAttribute(sdp, "a=x-sorvane-udp-punch-stable-pair:", kUdpPunchStablePairLine);
}

}  // namespace sorvane
