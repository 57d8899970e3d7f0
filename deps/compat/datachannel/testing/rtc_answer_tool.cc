// Reads an offer on stdin and writes this layer's answer on stdout, with a
// send-and-receive H.264 track for the offer's first video section.
#include <iostream>
#include <iterator>

#include "datachannel/description.h"

int main() {
  std::string sdp((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  rtc::Description offer(sdp, rtc::Description::Type::Offer);
  rtc::impl::AnswerParameters local;
  local.iceUfrag = "tool";
  local.icePwd = "toolpasswordtoolpassword";
  std::string value;
  for (int i = 0; i < 32; ++i) value += i ? ":5A" : "5A";
  local.fingerprint = rtc::Description::CertificateFingerprint{
      rtc::Description::CertificateFingerprint::Algorithm::Sha256, value};
  for (int i = 0; i < offer.mediaCount(); ++i) {
    auto item = offer.media(i);
    auto* media = std::get_if<rtc::Description::Media*>(&item);
    if (!media || (*media)->type() != "video") continue;
    rtc::Description::Video track((*media)->mid(), rtc::Description::Direction::SendRecv);
    track.addH264Codec(96);
    track.addSSRC(0x0BADCAFE, "tool", "tool", "tool-video");
    local.localMedia.push_back(track);
    break;
  }
  std::cout << std::string(rtc::impl::DeriveAnswer(offer, local));
  return 0;
}
