// Remote descriptions and candidate lines from the peer: the readers must
// refuse anything malformed without crashing.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ice/remote_candidate.h"
#include "ice/sdp_attributes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const sorvane::RemoteSdpFingerprints parsed = sorvane::ParseDtlsFingerprintFromSdp(text);
  if (parsed.ok && parsed.sdp.size() > text.size() + text.size() / 2 + 1) __builtin_trap();
  if (!parsed.ok && (!parsed.dtls.empty() || !parsed.punch.empty())) __builtin_trap();
  if (!parsed.dtls.empty() && parsed.dtls.size() != 95) __builtin_trap();
  (void)sorvane::ParseIceUfragFromSdp(text);
  (void)sorvane::SdpHasUdpPunchStablePair(text);
  (void)sorvane::SdpHasRelayUpgrade(text);
  const size_t split = size ? data[0] % (size + 1) : 0;
  const sorvane::CandidateCheck candidate =
      sorvane::ValidateRemoteCandidate(text.substr(split), text.substr(0, split));
  if (candidate.accepted && candidate.line.size() > 4096 + 2) __builtin_trap();
  (void)sorvane::CandidateAddress(text);
  (void)sorvane::CandidatePort(text);
  return 0;
}
