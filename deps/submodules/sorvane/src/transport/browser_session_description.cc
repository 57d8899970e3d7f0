/*
 * Turns labels and a video format into the media sections of an offer, and ties the SSRCs they
 * announce to one object's lifetime. BrowserOfferMedia draws its SSRCs on construction, and
 * Sections() builds new sections from those stored numbers on each call, so repeated calls
 * announce the same ones. The audio chain is built apart from the offer and matches it only when
 * given the audio section's SSRC.
 */
#include "transport/browser_session_description.h"

#include "datachannel/rtp_packetization_config.h"
#include "datachannel/rtp_sr_reporter.h"
#include "transport/session_description.h"

namespace sorvane {

rtc::Description::Video MakeBrowserVideoSection(const std::string& label, uint32_t ssrc, BrowserVideoFormat format) {
  rtc::Description::Video video(label, rtc::Description::Direction::SendOnly);
  // kAv1 gives payload types 99, 96 and kH264 gives 96 alone, since H.264 is added after either
  // branch.
  if (format == BrowserVideoFormat::kH265) {
    video.addH265Codec(kBrowserH265PayloadType, std::string(kBrowserH265Fmtp));
  } else if (format == BrowserVideoFormat::kAv1) {
    video.addAV1Codec(kBrowserAv1PayloadType, std::string(kBrowserAv1Fmtp));
  }
  video.addH264Codec(kBrowserH264PayloadType, std::string(kBrowserH264Fmtp));
  video.addExtMap(rtc::Description::Entry::ExtMap(kBrowserAbsSendTimeId, std::string(kAbsSendTimeUri)));
  video.addSSRC(ssrc, label, label, label);
  video.setDirection(rtc::Description::Direction::SendRecv);
  return video;
}

rtc::Description::Audio MakeBrowserAudioSection(const std::string& label, uint32_t ssrc) {
  const std::string mid(kBrowserAudioMid);
  rtc::Description::Audio audio(mid, rtc::Description::Direction::SendOnly);
  audio.addOpusCodec(kBrowserOpusPayloadType, std::string(kBrowserOpusFmtp));
  // Only the stream ID carries the label: "mic" yields msid "mic audio-stream" and CNAME
  // "audio-stream".
  audio.addSSRC(ssrc, mid, label, mid);
  audio.setDirection(rtc::Description::Direction::SendRecv);
  return audio;
}

std::shared_ptr<rtc::RtpPacketizer> MakeBrowserAudioChain(uint32_t ssrc) {
  // Opus uses a 48 kHz RTP clock whatever its audio bandwidth.
  auto config = std::make_shared<rtc::RtpPacketizationConfig>(ssrc, std::string(kBrowserAudioMid),
                                                              kBrowserOpusPayloadType, 48000);
  auto packetizer = std::make_shared<rtc::OpusRtpPacketizer>(config);
  packetizer->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
  return packetizer;
}

BrowserOfferMedia::BrowserOfferMedia(const std::vector<std::string>& video_labels,
                                     const std::vector<std::string>& audio_labels, BrowserVideoFormat format,
                                     SsrcAllocator& ssrcs)
    : ssrcs_(ssrcs), format_(format) {
  for (const auto& label : video_labels) video_.push_back({label, ssrcs_.Generate()});
  // front() needs a non-empty list; without audio labels no SSRC is drawn for audio.
  if (!audio_labels.empty()) audio_ = Section{audio_labels.front(), ssrcs_.Generate()};
}

// ssrcs_ is a reference, so the allocator has to outlive this object.
BrowserOfferMedia::~BrowserOfferMedia() {
  for (const auto& section : video_) ssrcs_.Release(section.ssrc);
  if (audio_) ssrcs_.Release(audio_->ssrc);
}

std::vector<rtc::Description::Media> BrowserOfferMedia::Sections() const {
  std::vector<rtc::Description::Media> sections;
  for (const auto& section : video_) sections.push_back(MakeBrowserVideoSection(section.label, section.ssrc, format_));
  if (audio_) sections.push_back(MakeBrowserAudioSection(audio_->label, audio_->ssrc));
  return sections;
}

void BrowserOfferMedia::AddTo(rtc::Description& description) const {
  for (const auto& section : Sections()) description.addMedia(section);
}

}  // namespace sorvane
