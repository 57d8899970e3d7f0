// Our libnice sends runs of equal datagrams to one address as one UDP_SEGMENT
// send and cuts coalesced (UDP_GRO) reads back into datagrams: whatever the
// runs look like, the peer gets every datagram once, whole and in order.

#include <agent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "ice/ice_agent.h"
#include "ice/testing/ice_test_peer.h"
#include "ice/testing/raw_nice_agent.h"

namespace sorvane {
namespace {

using testing::RawNiceAgent;

// Two agents connected on loopback.
struct Link {
  Link() {
    g_object_set(receiver.get(), "controlling-mode", TRUE, nullptr);
    g_object_set(sender.get(), "controlling-mode", FALSE, nullptr);
    receiver.KeepDatagrams();
    ok = receiver.AddLocalAddress("127.0.0.1") && sender.AddLocalAddress("127.0.0.2") && receiver.AddStream() &&
         sender.AddStream() && receiver.Gather() && sender.Gather() && receiver.IntroduceTo(sender) > 0 &&
         sender.IntroduceTo(receiver) > 0 && receiver.PumpUntil(std::chrono::seconds(10), [&] {
           sender.Pump();
           return receiver.state() == NICE_COMPONENT_STATE_READY && sender.state() == NICE_COMPONENT_STATE_READY;
         });
  }
  RawNiceAgent receiver;
  RawNiceAgent sender;
  bool ok = false;
};

std::vector<uint8_t> Datagram(size_t size, uint32_t number) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(number * 31 + i);
  // RTP-like first byte, so nothing takes it for STUN.
  if (size > 0) bytes[0] = 0x80;
  return bytes;
}

TEST(NiceDatagramTrainsTest, EveryDatagramOfMixedRunsArrivesOnceInOrder) {
  Link link;
  ASSERT_TRUE(link.ok);
  // Sizes of the runs: longer than a train, a shorter one closing a run, a
  // run of another size, lone datagrams, a larger one after smaller ones.
  const struct {
    size_t size;
    int count;
  } runs[] = {{1178, 70}, {300, 1}, {500, 10}, {1, 1}, {1178, 3}, {40, 1}, {1400, 5}, {1178, 64}, {1177, 1}};
  std::vector<std::vector<uint8_t>> sent;
  for (const auto& run : runs) {
    for (int i = 0; i < run.count; ++i) sent.push_back(Datagram(run.size, static_cast<uint32_t>(sent.size())));
  }
  std::vector<GOutputVector> vectors(sent.size());
  std::vector<NiceOutputMessage> messages(sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    vectors[i] = {sent[i].data(), sent[i].size()};
    messages[i] = {&vectors[i], 1};
  }
  const gint n = nice_agent_send_messages_nonblocking(link.sender.get(), link.sender.stream(), 1, messages.data(),
                                                       static_cast<guint>(messages.size()), nullptr, nullptr);
  ASSERT_EQ(n, static_cast<gint>(sent.size()));
  ASSERT_TRUE(link.receiver.PumpUntil(std::chrono::seconds(10), [&] {
    link.sender.Pump();
    return link.receiver.datagrams().size() >= sent.size();
  }));
  EXPECT_EQ(link.receiver.datagrams(), sent);
}

// The ICE agent's batch door hands the whole batch over and the datagrams
// arrive as sent.
TEST(NiceDatagramTrainsTest, IceAgentSendsABatchInOrder) {
  testing::IceTestPeerOptions options;
  options.controlling = true;
  options.local_addresses = {"127.0.0.1"};
  testing::IceTestPeer offerer(options);
  options.controlling = false;
  options.local_addresses = {"127.0.0.2"};
  testing::IceTestPeer answerer(options);
  ASSERT_EQ(offerer.Create(), 0);
  ASSERT_EQ(answerer.Create(), 0);
  ASSERT_TRUE(testing::ConnectPeers(offerer, answerer));
  ASSERT_TRUE(offerer.WaitForDtlsDone());
  std::vector<std::vector<uint8_t>> sent;
  for (uint32_t i = 0; i < 40; ++i) sent.push_back(Datagram(i == 39 ? 200 : 1178, i));
  std::vector<const uint8_t*> data;
  std::vector<size_t> lengths;
  for (const auto& d : sent) {
    data.push_back(d.data());
    lengths.push_back(d.size());
  }
  const size_t before = answerer.received().size();
  EXPECT_EQ(offerer.agent().SendBatch(data.data(), lengths.data(), data.size()), 40);
  ASSERT_TRUE(answerer.WaitForReceived(before + sent.size()));
  const auto received = answerer.received();
  EXPECT_EQ(std::vector<std::vector<uint8_t>>(received.begin() + static_cast<std::ptrdiff_t>(before), received.end()),
            sent);
  EXPECT_EQ(offerer.agent().SendBatch(nullptr, nullptr, 0), -1);
}

}  // namespace
}  // namespace sorvane
