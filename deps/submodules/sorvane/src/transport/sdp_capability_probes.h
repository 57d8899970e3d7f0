#pragma once

// Yes-or-no questions about a session description, used while working out
// what the remote side supports. Both only read the text.

#include <string_view>

namespace sorvane {

// Reed-Solomon FEC: payload type 122 on a video media line and the
// "a=x-sorvane-fec:rs-v1 122" attribute line, in any order.
bool SdpHasRsFec(std::string_view sdp);

// Opus in-band FEC: an "a=fmtp:111 " line with the parameter useinbandfec=1.
bool SdpHasOpusInbandFec(std::string_view sdp);

}  // namespace sorvane
