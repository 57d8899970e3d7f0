// Browser RTCP of any shape: the handler parses it without reading past the
// message, and retransmissions it triggers stay inside the queue limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transport/web_media_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using sorvane::WebMediaHandler;
  static int64_t now_ns = 3600000000000;
  WebMediaHandler handler(WebMediaHandler::Options{
      [] { return sorvane::SteadyTimePoint(std::chrono::nanoseconds(now_ns)); }, [] { return int64_t{0}; }, false});
  handler.AddStream(0x11223344, nullptr);
  handler.AddStream(0x55667788, nullptr);
  // A sent key frame of four packets, so NACKs find a history.
  rtc::message_vector frame;
  for (uint8_t i = 0; i < 4; ++i) {
    auto m = rtc::make_message(size_t{200});
    auto* p = reinterpret_cast<uint8_t*>(m->data());
    p[0] = 0x80, p[1] = 96, p[3] = i, p[8] = 0x11, p[9] = 0x22, p[10] = 0x33, p[11] = 0x44, p[12] = 0x65;
    frame.push_back(m);
  }
  handler.outgoing(frame, [](rtc::message_ptr) {});
  now_ns += 20000000;
  handler.PaceRound();
  const auto* begin = reinterpret_cast<const std::byte*>(data);
  rtc::message_vector batch{rtc::make_message(begin, begin + size, rtc::Message::Control)};
  handler.incoming(batch, nullptr);
  if (handler.queued_bytes() > WebMediaHandler::kQueueLimitBytes) std::abort();
  now_ns += 5000000;
  handler.PaceRound();
  return 0;
}
