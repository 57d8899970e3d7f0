#include "pc/browser_data_channels.h"

#include <array>
#include <atomic>
#include <chrono>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "pc/web_input_router.h"

namespace sorvane {
namespace {

constexpr std::array<const char*, 6> kAliases = {"data-stream", "ping-pong", "data", "mouse", "keyboard",
                                                 "control_data"};
constexpr size_t kMinFileFrameBytes = 31;
constexpr size_t kMaxFileFrameBytes = 131102;
constexpr size_t kFeedbackFrameBytes = 28;

rtc::Reliability Unreliable() {
  rtc::Reliability reliability;
  reliability.unordered = true;
  reliability.maxRetransmits = 0;
  return reliability;
}

rtc::DataChannelInit InitWith(rtc::Reliability reliability, std::string protocol = {}) {
  rtc::DataChannelInit init;
  init.reliability = reliability;
  init.protocol = std::move(protocol);
  return init;
}

// An integer 1 or 1.0; the text "1" is no number.
bool HelloVersionOne(const nlohmann::json& version) {
  return version.is_number() && version.get<double>() == 1.0;
}

// Both channels, at most once per control channel (the caller's flag).
void OpenQosChannels(const std::shared_ptr<rtc::PeerConnection>& peer, const std::shared_ptr<WebInputRouter>& router,
                     const std::weak_ptr<DataChannelTransport>& weak) {
  try {
    auto transport = weak.lock();
    if (!transport) return;
    auto input = peer->createDataChannel(kBrowserInputLabel, InitWith(Unreliable()));
    input->onMessage([](rtc::binary) {}, [router](std::string text) { router->RouteText(text, true); });
    transport->AddDataChannel(kBrowserInputLabel, input);
    rtc::Reliability lifetime;
    lifetime.unordered = true;
    lifetime.maxPacketLifeTime = std::chrono::milliseconds(500);
    auto qos = peer->createDataChannel(DataChannelTransport::kQosLabel, InitWith(lifetime));
    qos->onMessage([](rtc::binary) {}, [weak](std::string text) {
      if (auto owner = weak.lock()) owner->OnQosMessage(text);
    });
    transport->AddDataChannel(DataChannelTransport::kQosLabel, qos);
  } catch (const std::exception& error) {
    SV_LOG_WARN("Could not enable browser QoS channels: {}", error.what());
  }
}

// Whether one binary message of a data label goes to the application.
bool Admitted(const std::string& label, bool file_protocol, size_t size) {
  if (!file_protocol) return true;
  if (label == "file") return size >= kMinFileFrameBytes && size <= kMaxFileFrameBytes;
  return size == kFeedbackFrameBytes;
}

}  // namespace

bool IsControlChannelAlias(const std::string& label) {
  for (const char* alias : kAliases) {
    if (label == alias) return true;
  }
  return false;
}

std::shared_ptr<rtc::DataChannel> AddData(const std::shared_ptr<rtc::PeerConnection>& peer,
                                          const std::string& remote_user_id, const ConnectionCallbacks& callbacks,
                                          std::weak_ptr<DataChannelTransport> transport,
                                          std::function<void()> on_open) {
  auto control = peer->createDataChannel(kBrowserControlLabel, InitWith(rtc::Reliability{}, kBrowserControlProtocol));
  control->onOpen(std::move(on_open));
  control->onClosed([] { SV_LOG_INFO("Web control channel closed"); });
  auto router = std::make_shared<WebInputRouter>(remote_user_id, callbacks);
  auto hello_seen = std::make_shared<std::atomic<bool>>(false);
  // The peer owns its channels and so this handler: a strong hold would be a cycle.
  std::weak_ptr<rtc::PeerConnection> weak_peer = peer;
  control->onMessage([](rtc::binary) {}, [router, hello_seen, transport, weak_peer](std::string text) {
    if (text.size() > kMaxControlTextBytes || transport.expired()) return;
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) return;
    const auto type = value.find("type");
    if (type != value.end() && type->is_string() && *type == "web_qos_hello") {
      const auto version = value.find("version");
      if (text.size() > kMaxHelloBytes || version == value.end() || !HelloVersionOne(*version)) return;
      if (hello_seen->exchange(true)) return;
      if (auto owner = weak_peer.lock()) OpenQosChannels(owner, router, transport);
      return;
    }
    router->Route(text, false, value);
  });
  return control;
}

void AddBrowserDataLabels(const std::shared_ptr<rtc::PeerConnection>& peer,
                          const std::shared_ptr<rtc::DataChannel>& control, const std::map<std::string, bool>& labels,
                          const std::string& remote_user_id, const ConnectionCallbacks& callbacks,
                          const std::shared_ptr<DataChannelTransport>& transport) {
  std::weak_ptr<DataChannelTransport> weak = transport;
  for (const auto& [label, reliable] : labels) {
    try {
      if (IsControlChannelAlias(label)) {
        transport->AddDataChannel(label, control);
        continue;
      }
      const bool file_protocol = label == "file" || label == "file_feedback";
      auto channel = peer->createDataChannel(
          label, InitWith(reliable ? rtc::Reliability{} : Unreliable(), file_protocol ? kBrowserFileProtocol : ""));
      const MediaCallbacks media = callbacks.media;
      auto deliver = [weak, media, remote_user_id, label = label](const void* data, size_t size) {
        if (weak.expired() || !media.on_receive_data_buffer) return;
        media.on_receive_data_buffer(static_cast<const char*>(data), size, remote_user_id.data(),
                                     remote_user_id.size(), label.data(), label.size(), media.user_data);
      };
      channel->onMessage(
          [deliver, label = label, file_protocol](rtc::binary bytes) {
            if (Admitted(label, file_protocol, bytes.size())) deliver(bytes.data(), bytes.size());
          },
          [deliver, file_protocol](std::string text) {
            if (!file_protocol) deliver(text.data(), text.size());
          });
      transport->AddDataChannel(label, channel);
    } catch (const std::exception& error) {
      SV_LOG_WARN("Could not create browser data stream {}: {}", label, error.what());
    }
  }
}

void OnBrowserDataChannel(std::shared_ptr<rtc::DataChannel> channel, std::weak_ptr<DataChannelTransport> transport) {
  auto owner = transport.lock();
  if (!owner || !channel) return;
  const std::string label = channel->label();
  SV_LOG_INFO("Got a DataChannel with label: {}", label);
  channel->onClosed([label] { SV_LOG_INFO("DataChannel closed: {}", label); });
  // Only sends use the browser's own channels.
  channel->onMessage([](rtc::message_variant) {});
  owner->AddDataChannel(label, std::move(channel));
}

}  // namespace sorvane
