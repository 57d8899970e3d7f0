#pragma once

// The data channels of one browser connection: the control channel with its
// hello, the input and quality channels the hello asks for, one channel per
// data label when this side offers, and the channels a browser opens. Every
// handler holds the transport weakly and does nothing once it is gone.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "datachannel/data_channel.h"
#include "datachannel/peer_connection.h"
#include "pc/connection_info.h"
#include "transport/datachannel_transport.h"

namespace sorvane {

inline constexpr const char* kBrowserControlLabel = "ping-pong";
inline constexpr const char* kBrowserControlProtocol = "brennvale-control-v1";
inline constexpr const char* kBrowserFileProtocol = "brennvale-file-v1";
inline constexpr const char* kBrowserInputLabel = "brennvale-input-v1";
inline constexpr size_t kMaxControlTextBytes = 60000;
inline constexpr size_t kMaxHelloBytes = 4096;

// Data labels the control channel carries instead of a channel of their own.
bool IsControlChannelAlias(const std::string& label);

// Opens the control channel; the caller registers it.
std::shared_ptr<rtc::DataChannel> AddData(const std::shared_ptr<rtc::PeerConnection>& peer,
                                          const std::string& remote_user_id, const ConnectionCallbacks& callbacks,
                                          std::weak_ptr<DataChannelTransport> transport,
                                          std::function<void()> on_open);

// Offering side, after the control channel: every data label, in ascending
// order, on the control channel or on a channel of its own.
void AddBrowserDataLabels(const std::shared_ptr<rtc::PeerConnection>& peer,
                          const std::shared_ptr<rtc::DataChannel>& control, const std::map<std::string, bool>& labels,
                          const std::string& remote_user_id, const ConnectionCallbacks& callbacks,
                          const std::shared_ptr<DataChannelTransport>& transport);

// Answering side: a channel the browser opened.
void OnBrowserDataChannel(std::shared_ptr<rtc::DataChannel> channel, std::weak_ptr<DataChannelTransport> transport);

}  // namespace sorvane
