#pragma once

// The runtime's connect errors from before a session exists, in a resolved
// language (0-11). Chinese and English have sentences of their own; the
// other languages say the same with the translated "device offline" and
// "not connected to the server" texts rather than falling back to English.

#include <cstdint>
#include <string>

namespace brennvale::runtime {

// The device is not online at the signalling server. A self-hosted server
// is named: the device may be logged in to another one.
std::string DeviceOfflineText(int32_t language, bool self_hosted, const std::string& server_host);

// This installation is not logged in to its signalling server.
std::string NotLoggedInText(int32_t language);

}  // namespace brennvale::runtime
