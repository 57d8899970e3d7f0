// Units of data that travel through channels, tracks and handler chains.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

using byte = std::byte;
using binary = std::vector<byte>;
using message_variant = std::variant<binary, std::string>;

// Data-channel delivery: both limits unset means reliable.
struct Reliability {
  bool unordered = false;
  std::optional<std::chrono::milliseconds> maxPacketLifeTime;
  std::optional<unsigned int> maxRetransmits;
};

// Timing of one media frame handed to a track.
struct FrameInfo {
  FrameInfo() = default;
  explicit FrameInfo(uint32_t rtpTimestamp) : timestamp(rtpTimestamp) {}
  FrameInfo(uint8_t type, uint32_t rtpTimestamp) : payloadType(type), timestamp(rtpTimestamp) {}
  explicit FrameInfo(std::chrono::duration<double> seconds) : timestampSeconds(seconds) {}

  uint8_t payloadType = 0;  // 0: the packetizer's configured type
  uint32_t timestamp = 0;   // RTP units, used when no seconds are given
  std::optional<std::chrono::duration<double>> timestampSeconds;
};

struct Message : binary {
  enum Type { Binary, String, Control, Reset };

  Message(size_t size, Type type = Binary) : binary(size), type(type) {}
  template <typename Iterator>
  Message(Iterator begin, Iterator end, Type type = Binary) : binary(begin, end), type(type) {}
  Message(binary&& data, Type type = Binary) : binary(std::move(data)), type(type) {}

  Type type;
  unsigned int stream = 0;  // SCTP stream id
  unsigned int dscp = 0;
  std::shared_ptr<Reliability> reliability;
  std::shared_ptr<FrameInfo> frameInfo;
};

using message_ptr = std::shared_ptr<Message>;
using message_vector = std::vector<message_ptr>;
using message_callback = std::function<void(message_ptr message)>;

inline size_t message_size_func(const message_ptr& m) {
  return m && (m->type == Message::Binary || m->type == Message::String) ? m->size() : 0;
}

message_ptr make_message(size_t size, Message::Type type = Message::Binary, unsigned int stream = 0,
                         std::shared_ptr<Reliability> reliability = nullptr);
message_ptr make_message(binary&& data, Message::Type type = Message::Binary, unsigned int stream = 0,
                         std::shared_ptr<Reliability> reliability = nullptr);
message_ptr make_message(message_variant data);

template <typename Iterator>
message_ptr make_message(Iterator begin, Iterator end, Message::Type type = Message::Binary,
                         unsigned int stream = 0, std::shared_ptr<Reliability> reliability = nullptr) {
  auto message = std::make_shared<Message>(begin, end, type);
  message->stream = stream;
  message->reliability = std::move(reliability);
  return message;
}

// A copy of `original`'s data with its type, stream, reliability and frame info.
message_ptr make_message_copy(const Message& original);

// Binary and String messages only; other types give an empty binary.
message_variant to_variant(Message&& message);
message_variant to_variant(const Message& message);

}  // namespace rtc
