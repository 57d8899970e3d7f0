#pragma once

// The media sections the host offers a browser: one video section per video
// label with the codecs the session's format allows, and one audio section.
// The SSRCs drawn for them stay reserved while this object lives and are
// released with it, so a connection that ends gives its SSRCs back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ssrc_allocator.h"
#include "datachannel/description.h"
#include "datachannel/rtp_packetizer.h"

namespace sorvane {

inline constexpr int kBrowserH264PayloadType = 96;
inline constexpr int kBrowserAv1PayloadType = 99;
inline constexpr int kBrowserH265PayloadType = 101;
inline constexpr int kBrowserOpusPayloadType = 111;
inline constexpr int kBrowserAbsSendTimeId = 3;
inline constexpr std::string_view kBrowserH264Fmtp =
    "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";
inline constexpr std::string_view kBrowserAv1Fmtp = "profile=0;level-idx=14;tier=0";
inline constexpr std::string_view kBrowserH265Fmtp = "profile-id=1;tier-flag=0;level-id=153;tx-mode=SRST";
inline constexpr std::string_view kBrowserOpusFmtp =
    "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1";
// Media ID and CNAME of the one audio section, whatever its label.
inline constexpr std::string_view kBrowserAudioMid = "audio-stream";

// Video format codes of the connection info.
enum class BrowserVideoFormat : uint8_t { kH264 = 0, kAv1 = 1, kH265 = 2 };

// A send-and-receive video section under `label`, its preferred codec first
// and H.264 always last.
rtc::Description::Video MakeBrowserVideoSection(const std::string& label, uint32_t ssrc, BrowserVideoFormat format);
rtc::Description::Audio MakeBrowserAudioSection(const std::string& label, uint32_t ssrc);
// The audio track's handler chain: an Opus packetizer and behind it the
// stream's sender-report reporter, on one packetization configuration.
std::shared_ptr<rtc::RtpPacketizer> MakeBrowserAudioChain(uint32_t ssrc);

class BrowserOfferMedia {
 public:
  struct Section {
    std::string label;
    uint32_t ssrc;
  };

  // Only the first audio label gets a section: every audio section would
  // share the one media ID, which no description can hold twice.
  BrowserOfferMedia(const std::vector<std::string>& video_labels, const std::vector<std::string>& audio_labels,
                    BrowserVideoFormat format, SsrcAllocator& ssrcs = SsrcAllocator::Instance());
  ~BrowserOfferMedia();
  BrowserOfferMedia(const BrowserOfferMedia&) = delete;
  BrowserOfferMedia& operator=(const BrowserOfferMedia&) = delete;

  const std::vector<Section>& video() const { return video_; }
  const std::optional<Section>& audio() const { return audio_; }
  BrowserVideoFormat format() const { return format_; }

  // The sections in offer order: all video, then the audio.
  std::vector<rtc::Description::Media> Sections() const;
  void AddTo(rtc::Description& description) const;

 private:
  SsrcAllocator& ssrcs_;
  const BrowserVideoFormat format_;
  std::vector<Section> video_;
  std::optional<Section> audio_;
};

}  // namespace sorvane
