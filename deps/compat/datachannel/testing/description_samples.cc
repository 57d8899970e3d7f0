/*
 * Builds the two sample offers: a browser's as literal SDP text, and the host's through the
 * rtc::Description interface. Both carry video, audio and a data channel section and share the
 * fingerprint helper and the send-time extension URI, but they number payloads and extensions
 * differently.
 */
#include "datachannel/testing/description_samples.h"

namespace rtc_testing {

// The first octet gets no colon, so "ab" gives 32 pairs and 31 colons, 95 characters in all.
std::string Hex32(const char* octet) {
  std::string out;
  for (int i = 0; i < 32; ++i) out += std::string(i ? ":" : "") + octet;
  return out;
}

// Put together at run time because of the Hex32 call, so another file's static initializer must
// not read it: it may not be built yet. The mids 0, 1 and 2 must match the BUNDLE line. Payload 97
// is the retransmission format for 96 (apt=96), and the FID group pairs SSRC 3000 with its
// retransmission stream 3001. The fingerprint and the candidate appear in the audio section alone.
const std::string kBrowserOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0\r\n"
    "a=ice-ufrag:Wq3n\r\n"
    "a=ice-pwd:qf0mmR0Y8uq1Y2y8lQkQk2cF\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 " + Hex32("ab") + "\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=extmap:2 " + kAbsSendTime + "\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=fmtp:63 111/111\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 45\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "b=AS:2000\r\n"
    "a=ice-ufrag:Wq3n\r\n"
    "a=ice-pwd:qf0mmR0Y8uq1Y2y8lQkQk2cF\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=extmap:2/sendrecv " + kAbsSendTime + "\r\n"
    "a=sendrecv\r\n"
    "a=msid:- 8f0c\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=rtpmap:45 AV1/90000\r\n"
    "a=fmtp:45 level-idx=5;profile=0;tier=0\r\n"
    "a=ssrc-group:FID 3000 3001\r\n"
    "a=ssrc:3000 cname:abc\r\n"
    "a=ssrc:3000 msid:- 8f0c\r\n"
    "a=ssrc:3001 cname:abc\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Wq3n\r\n"
    "a=ice-pwd:qf0mmR0Y8uq1Y2y8lQkQk2cF\r\n"
    "a=setup:actpass\r\n"
    "a=mid:2\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// Any video_format other than 1 or 2 gives H.264 alone.
rtc::Description HostOffer(int video_format) {
  rtc::Description offer("", rtc::Description::Type::Offer, rtc::Description::Role::ActPass);
  offer.setIceAttribute("abcd", "0123456789012345678901");
  offer.setFingerprint({rtc::Description::CertificateFingerprint::Algorithm::Sha256, Hex32("0F")});
  rtc::Description::Video video("screen-0", rtc::Description::Direction::SendOnly);
  // The newer codec is added ahead of H.264, since the order of formats in an offer expresses
  // preference.
  if (video_format == 2) video.addH265Codec(101, "profile-id=1;tier-flag=0;level-id=153;tx-mode=SRST");
  if (video_format == 1) video.addAV1Codec(99, "profile=0;level-idx=14;tier=0");
  video.addH264Codec(96, "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1");
  // The same extension has id 2 in the browser's offer; ids are local to a session, so a test must
  // not assume they agree.
  video.addExtMap(rtc::Description::Entry::ExtMap(3, kAbsSendTime));
  video.addSSRC(1111, "screen-0", "screen-0", "screen-0");
  // Replaces the SendOnly given at construction, so the section is offered both ways; the audio
  // section below does the same.
  video.setDirection(rtc::Description::Direction::SendRecv);
  offer.addMedia(video);
  rtc::Description::Audio audio("audio-stream", rtc::Description::Direction::SendOnly);
  audio.addOpusCodec(111, "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1");
  audio.addSSRC(2222, "audio-stream", "mic", "audio-stream");
  audio.setDirection(rtc::Description::Direction::SendRecv);
  offer.addMedia(audio);
  rtc::Description::Application application("data");
  application.setSctpPort(5000);
  application.setMaxMessageSize(rtc::kLocalMaxMessageSize);
  offer.addMedia(application);
  offer.addCandidate(rtc::Candidate("candidate:1 1 UDP 2122260223 127.0.0.1 5000 typ host"));
  // Marks the candidate list as complete: the one loopback candidate above is all this offer has.
  offer.endCandidates();
  return offer;
}

}  // namespace rtc_testing
