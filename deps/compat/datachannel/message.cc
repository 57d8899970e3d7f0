/*
 * Builds messages from sizes, buffers or variants, and turns them back into variants. The type set
 * on the way in decides which alternative comes out.
 */
#include "datachannel/message.h"

namespace rtc {

message_ptr make_message(size_t size, Message::Type type, unsigned int stream,
                         std::shared_ptr<Reliability> reliability) {
  auto message = std::make_shared<Message>(size, type);
  message->stream = stream;
  message->reliability = std::move(reliability);
  return message;
}

message_ptr make_message(binary&& data, Message::Type type, unsigned int stream,
                         std::shared_ptr<Reliability> reliability) {
  auto message = std::make_shared<Message>(std::move(data), type);
  message->stream = stream;
  message->reliability = std::move(reliability);
  return message;
}

message_ptr make_message(message_variant data) {
  if (auto* text = std::get_if<std::string>(&data)) {
    auto* bytes = reinterpret_cast<const byte*>(text->data());
    // Copies by length, so zero bytes inside the text survive and no terminator is added.
    return make_message(bytes, bytes + text->size(), Message::String);
  }
  return make_message(std::move(std::get<binary>(data)), Message::Binary);
}

message_ptr make_message_copy(const Message& original) {
  // The payload is duplicated, but the reliability pointer is shared with the original. Fields
  // outside the constructor have to be carried over one by one below.
  auto message = std::make_shared<Message>(original.begin(), original.end(), original.type);
  message->stream = original.stream;
  message->dscp = original.dscp;
  message->reliability = original.reliability;
  message->frameInfo = original.frameInfo;
  return message;
}

message_variant to_variant(const Message& message) {
  if (message.type == Message::String)
    return std::string(reinterpret_cast<const char*>(message.data()), message.size());
  if (message.type == Message::Binary) return binary(message.begin(), message.end());
  // Types other than String and Binary give an empty binary, which looks the same as an empty
  // Binary message.
  return binary();
}

message_variant to_variant(Message&& message) {
  // Only Binary can hand over its buffer; text needs a new std::string anyway, so the rest goes to
  // the copying overload.
  if (message.type == Message::Binary) return binary(std::move(message));
  return to_variant(static_cast<const Message&>(message));
}

}  // namespace rtc
