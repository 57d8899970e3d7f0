#pragma once

// The media-library controls the host's stream requests use (video
// settings, tile previews, sound). The runtime runs them on its task queue,
// one request after the other in the order they arrived, never on the
// library thread that delivered the request: a change of video settings
// holds its caller until the encoders are rebuilt, and that thread also
// serves every other session's packets. Tests stand in for the library
// here.

#include <cstdint>
#include <string>

#include "rtc/sorvane.h"

namespace brennvale {

class HostMediaControls {
 public:
  virtual ~HostMediaControls() = default;
  // Each addresses the remote peer `remote` of `peer` and returns 0 on
  // success, as the library does.
  virtual int32_t UpdateVideoSettings(SorvanePeer* peer, const std::string& remote, uint32_t quality,
                                      int32_t frame_rate, uint32_t preference);
  virtual int32_t UpdateVideoBitrateLimit(SorvanePeer* peer, const std::string& remote, uint32_t bitrate_bps);
  virtual int32_t UpdateVideoResolution(SorvanePeer* peer, const std::string& remote, uint32_t width,
                                        uint32_t height);
  virtual int32_t SetVideoSendPaused(SorvanePeer* peer, const std::string& remote, bool paused);
  virtual int32_t SetAudioSendPaused(SorvanePeer* peer, const std::string& remote, bool paused);
  // An answer, reliably on the runtime's "control_data" label.
  virtual int32_t SendAnswer(SorvanePeer* peer, const std::string& remote, const std::string& text);
};

}  // namespace brennvale
