/*
 * Checks the visiting order of handler chains, the defaults of the base handler, and the
 * conversions between messages and variants. The order is read from one log that all Recorder
 * objects of a chain write to.
 */
#include "datachannel/media_handler.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

// Records the order in which a chain reaches it and optionally takes the batch.
class Recorder : public MediaHandler {
 public:
  Recorder(std::string name, std::vector<std::string>& log, bool takes_keyframe = false)
      : name_(std::move(name)), log_(log), takes_keyframe_(takes_keyframe) {}
  void incoming(message_vector& messages, const message_callback&) override {
    log_.push_back("in:" + name_ + ":" + std::to_string(messages.size()));
  }
  void outgoing(message_vector& messages, const message_callback& send) override {
    log_.push_back("out:" + name_ + ":" + std::to_string(messages.size()));
    // The name selects the behaviour: only "taker" sends the first message itself and removes it,
    // so handlers after it see a smaller batch.
    if (name_ == "taker" && !messages.empty()) {
      send(messages.front());
      messages.erase(messages.begin());
    }
  }
  void media(const Description::Media& description) override { log_.push_back("media:" + name_ + ":" + description.mid()); }
  bool requestKeyframe(const message_callback&) override {
    log_.push_back("key:" + name_);
    return takes_keyframe_;
  }

 private:
  std::string name_;
  // Held by reference, so the log must outlive the handlers; the test declares it before them.
  std::vector<std::string>& log_;
  bool takes_keyframe_;
};

TEST(MediaHandlerTest, OutgoingRunsFrontToBackAndIncomingBackToFront) {
  std::vector<std::string> log;
  auto first = std::make_shared<Recorder>("packetizer", log);
  first->addToChain(std::make_shared<Recorder>("taker", log));
  first->addToChain(std::make_shared<Recorder>("reporter", log, true));
  std::vector<message_ptr> sent;
  message_vector batch{make_message(4), make_message(5)};
  // Two messages enter: packetizer and taker both log 2, taker sends one, and reporter logs 1. A
  // real callback is needed here because taker calls it.
  first->outgoingChain(batch, [&](message_ptr m) { sent.push_back(m); });
  EXPECT_EQ(batch.size(), 1u);
  EXPECT_EQ(sent.size(), 1u);
  // Reuses the one message left over, so each handler logs 1. The null callback is fine since
  // Recorder ignores it when receiving.
  first->incomingChain(batch, nullptr);
  first->mediaChain(Description::Video("cam"));
  // Only reporter accepts, and it is last, so the request has to pass the two others first.
  EXPECT_TRUE(first->requestKeyframeChain(nullptr));
  EXPECT_EQ(log, (std::vector<std::string>{"out:packetizer:2", "out:taker:2", "out:reporter:1", "in:reporter:1",
                                           "in:taker:1", "in:packetizer:1", "media:packetizer:cam", "media:taker:cam",
                                           "media:reporter:cam", "key:packetizer", "key:taker", "key:reporter"}));
  EXPECT_EQ(first->last(), first->next()->next());
}

TEST(MediaHandlerTest, BaseHandlerLeavesBatchesAloneAndDeclinesRequests) {
  auto handler = std::make_shared<MediaHandler>();
  message_vector batch{make_message(3)};
  // Null callbacks work throughout this test because the base methods never call them.
  handler->outgoingChain(batch, nullptr);
  handler->incomingChain(batch, nullptr);
  EXPECT_EQ(batch.size(), 1u);
  EXPECT_FALSE(handler->requestKeyframeChain(nullptr));
  EXPECT_FALSE(handler->requestBitrateChain(1000, nullptr));
  EXPECT_EQ(handler->last(), handler);
}

TEST(MessageTest, VariantsKeepTheirKind) {
  auto text = make_message(message_variant(std::string("hello")));
  EXPECT_EQ(text->type, Message::String);
  EXPECT_EQ(std::get<std::string>(to_variant(*text)), "hello");
  auto bytes = make_message(message_variant(binary{byte{1}, byte{2}}));
  EXPECT_EQ(bytes->type, Message::Binary);
  // The move picks the rvalue overload, which may take the buffer out of the message, so bytes is
  // not read afterwards.
  EXPECT_EQ(std::get<binary>(to_variant(std::move(*bytes))).size(), 2u);
  auto reliability = std::make_shared<Reliability>();
  reliability->maxRetransmits = 0;
  auto copy = make_message_copy(*make_message(binary{byte{9}}, Message::Binary, 7, reliability));
  EXPECT_EQ(copy->stream, 7u);
  // Compares pointers: the copy shares the Reliability object instead of cloning it.
  EXPECT_EQ(copy->reliability, reliability);
  EXPECT_EQ(message_size_func(make_message(10, Message::Control)), 0u);
}

}  // namespace
}  // namespace rtc
