/*
 * Exercises data channels end to end: each test joins two channel sets over an in-process datagram
 * pipe, with end 0 as the DTLS client and end 1 as the server, then checks what one side sees of
 * the other's actions. WaitRemote(end, n) fetches the n-th channel that the peer opened towards
 * that end, and an Inbox attached to a channel collects its messages for comparison. Opening,
 * delivery and closing finish asynchronously, so tests wait with a deadline before they assert.
 * Inboxes and callbacks are attached before the send or close they observe, otherwise an early
 * event could be missed.
 */
#include "datachannel/sctp_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "datachannel/data_channel.h"
#include "datachannel/testing/channel_pair.h"
#include "testing/wait_until.h"

namespace rtc::impl {
namespace {

using brennvale::testing::WaitUntil;
using std::chrono::milliseconds;
using testing::ChannelPair;
using testing::Inbox;
// An upper bound for one wait, not a delay: a wait returns as soon as its condition holds.
constexpr auto kTimeout = std::chrono::seconds(10);

// Each byte steps by 7 modulo 256, so shifted or swapped fragments show up in a comparison. With
// seed 1 the bytes run 1, 8, 15, and index 37 wraps from 260 to 4. Different seeds make messages
// of equal size distinguishable.
binary Bytes(size_t size, uint8_t seed) {
  binary data(size);
  for (size_t i = 0; i < size; ++i) data[i] = std::byte(uint8_t(seed + i * 7));
  return data;
}

struct ReliabilityRow {
  const char* name;
  Reliability reliability;
};
// The initializers are unordered, lifetime, retransmissions. An empty optional means no limit,
// while 0u is a real limit that allows no retransmission at all. No row sets both limits.
const ReliabilityRow kReliabilities[] = {
    {"reliable ordered", {}},
    {"reliable unordered", {true, {}, {}}},
    {"unordered, no retransmission", {true, {}, 0u}},
    {"ordered, three retransmissions", {false, {}, 3u}},
    {"unordered, 500 ms lifetime", {true, milliseconds(500), {}}},
    {"ordered, 50 ms lifetime", {false, milliseconds(50), {}}},
};

// The channels are created before the connection exists, so this also covers channels that wait
// for the association and open once it is up.
TEST(SctpDataChannelTest, EveryReliabilityOpensAndCarriesMessagesBothWays) {
  ChannelPair pair;
  std::vector<std::shared_ptr<DataChannel>> local;
  for (const auto& row : kReliabilities) {
    DataChannelInit init;
    init.reliability = row.reliability;
    init.protocol = std::string("proto-") + row.name;
    local.push_back(pair.sets[0]->CreateChannel(row.name, init));
  }
  ASSERT_TRUE(pair.Connect(kTimeout));
  for (size_t i = 0; i < local.size(); ++i) {
    const ReliabilityRow& row = kReliabilities[i];
    SCOPED_TRACE(row.name);
    // Index i pairs the remote channel with the local one, which relies on the peer seeing the
    // channels in the order they were created.
    auto remote = pair.WaitRemote(1, i, kTimeout);
    ASSERT_NE(remote, nullptr);
    EXPECT_TRUE(WaitUntil(kTimeout, [&] { return local[i]->isOpen(); }));
    // No wait is needed here: a channel handed out by WaitRemote is expected to be open already.
    EXPECT_TRUE(remote->isOpen());
    EXPECT_EQ(remote->label(), row.name);
    EXPECT_EQ(remote->protocol(), std::string("proto-") + row.name);
    EXPECT_EQ(remote->stream(), local[i]->stream());
    EXPECT_EQ(*remote->stream() % 2, 0) << "the DTLS client opens even streams";
    EXPECT_EQ(remote->reliability().unordered, row.reliability.unordered);
    EXPECT_EQ(remote->reliability().maxRetransmits, row.reliability.maxRetransmits);
    EXPECT_EQ(remote->reliability().maxPacketLifeTime, row.reliability.maxPacketLifeTime);

    Inbox at_remote(*remote);
    Inbox at_local(*local[i]);
    ASSERT_TRUE(local[i]->send(std::string("text")));
    ASSERT_TRUE(local[i]->send(Bytes(300, 1)));
    // An empty string and an empty binary are different alternatives of message_variant. Both must
    // arrive, and with their own type, or the comparison below fails.
    ASSERT_TRUE(local[i]->send(std::string()));
    ASSERT_TRUE(local[i]->send(binary()));
    ASSERT_TRUE(remote->send(std::string("reply")));
    ASSERT_TRUE(at_remote.WaitFor(4, kTimeout));
    ASSERT_TRUE(at_local.WaitFor(1, kTimeout));
    auto got = at_remote.messages();
    if (row.reliability.unordered) {
      // Unordered delivery may overtake; compare as a set.
      std::sort(got.begin(), got.end());
    }
    std::vector<message_variant> expected = {std::string("text"), Bytes(300, 1), std::string(), binary()};
    // Variants order by alternative first and by value second, so sorting both sides the same way
    // makes the comparison independent of arrival order. Ordered rows stay unsorted, so there the
    // order itself is checked.
    if (row.reliability.unordered) std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(at_local.messages(), std::vector<message_variant>{std::string("reply")});
  }
}

TEST(SctpDataChannelTest, PartialReliabilityGivesUpOnLostMessages) {
  struct Row {
    const char* name;
    Reliability reliability;
    // Whether all messages must get through the outage, or at least one must be given up.
    bool all_arrive;
  };
  const Row rows[] = {
      {"reliable", {}, true},
      {"no retransmission", {true, {}, 0u}, false},
      {"50 ms lifetime", {true, milliseconds(50), {}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChannelPair pair;
    DataChannelInit init;
    init.reliability = row.reliability;
    std::shared_ptr<DataChannel> channel, remote;
    // The channel is opened before the filter goes in, so the handshakes and the channel's opening
    // are not subject to the loss.
    ASSERT_TRUE(pair.ConnectWithChannel("lossy", init, &channel, &remote, kTimeout));
    Inbox inbox(*remote);
    // The link loses every data packet from end 0 for longer than the
    // lifetime and the first retransmission timeout; SACKs still pass.
    std::atomic<int> lost{0};
    std::atomic<bool> down{true};
    pair.dtls.pipe.SetFilter([&](int from, std::span<const uint8_t> datagram) {
      // Each 500-byte message makes a datagram above the 400-byte threshold, while
      // acknowledgements and the short "after" stay below it. Datagrams from end 1 pass whatever
      // their size.
      if (down && from == 0 && datagram.size() > 400) {
        ++lost;
        return false;
      }
      return true;
    });
    constexpr int kMessages = 20;
    const auto sent_at = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(channel->send(Bytes(500, uint8_t(i))));
    // Both conditions are needed: the count proves that data was really dropped, and the 150 ms
    // outlast the 50 ms lifetime, so that row's messages have expired before the link comes back.
    ASSERT_TRUE(WaitUntil(kTimeout, [&] {
      return lost >= kMessages / 2 && std::chrono::steady_clock::now() - sent_at > milliseconds(150);
    }));
    down = false;
    ASSERT_TRUE(channel->send(std::string("after")));
    const message_variant after = std::string("after");
    // The reliable row is also ordered, so message i must sit at index i and "after" at index 20,
    // behind all 20 resent messages.
    if (row.all_arrive) {
      ASSERT_TRUE(inbox.WaitFor(kMessages + 1, std::chrono::seconds(30)));
      auto got = inbox.messages();
      for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[i], message_variant(Bytes(500, uint8_t(i))));
      EXPECT_EQ(got[kMessages], after);
    } else {
      // The abandoned messages never come, and do not hold up later ones.
      ASSERT_TRUE(WaitUntil(kTimeout, [&] {
        auto got = inbox.messages();
        return std::find(got.begin(), got.end(), after) != got.end();
      }));
      // With 20 messages plus "after", a full inbox would hold 21. Anything less shows that at
      // least one message was abandoned, without fixing how many.
      EXPECT_LT(inbox.size(), size_t{kMessages + 1});
    }
  }
}

TEST(SctpDataChannelTest, LargeMessagesUpToTheLimit) {
  ChannelPair pair;
  std::shared_ptr<DataChannel> channel, remote;
  ASSERT_TRUE(pair.ConnectWithChannel("file", {}, &channel, &remote, kTimeout));
  Inbox at_remote(*remote);
  Inbox at_local(*channel);
  const size_t limit = channel->maxMessageSize();
  // The sends of 131102 bytes below depend on this, since a message above the limit throws.
  EXPECT_GE(limit, 131102u);
  ASSERT_TRUE(channel->send(Bytes(131102, 3)));
  ASSERT_TRUE(channel->send(Bytes(limit, 4)));
  ASSERT_TRUE(remote->send(Bytes(131102, 5)));
  // One byte over the limit is refused with an exception, not with a false return. The two
  // messages already queued must still arrive intact.
  EXPECT_THROW(channel->send(Bytes(limit + 1, 6)), std::runtime_error);
  ASSERT_TRUE(at_remote.WaitFor(2, kTimeout));
  ASSERT_TRUE(at_local.WaitFor(1, kTimeout));
  EXPECT_EQ(at_remote.messages()[0], message_variant(Bytes(131102, 3)));
  EXPECT_EQ(at_remote.messages()[1], message_variant(Bytes(limit, 4)));
  EXPECT_EQ(at_local.messages()[0], message_variant(Bytes(131102, 5)));
}

TEST(SctpDataChannelTest, ChannelsOpenedAfterConnectOnEitherSide) {
  ChannelPair pair;
  ASSERT_TRUE(pair.Connect(kTimeout));
  // Both sides open channels on a live association without agreeing on ids first. The parity rule
  // keeps them apart: the client takes even ids and the server odd ones, so each side's next id is
  // two higher.
  auto from_client = pair.sets[0]->CreateChannel("late-client", {});
  auto from_server = pair.sets[1]->CreateChannel("late-server", {});
  auto second_client = pair.sets[0]->CreateChannel("late-client-2", {});
  auto at_server = pair.WaitRemote(1, 0, kTimeout);
  auto at_server_2 = pair.WaitRemote(1, 1, kTimeout);
  auto at_client = pair.WaitRemote(0, 0, kTimeout);
  ASSERT_TRUE(at_server && at_server_2 && at_client);
  EXPECT_EQ(from_client->id() % 2, 0);
  EXPECT_EQ(second_client->id(), from_client->id() + 2);
  EXPECT_EQ(from_server->id() % 2, 1);
  EXPECT_EQ(at_client->label(), "late-server");
  ASSERT_TRUE(WaitUntil(kTimeout, [&] { return from_server->isOpen() && second_client->isOpen(); }));
  Inbox inbox(*at_client);
  ASSERT_TRUE(from_server->send(std::string("from the server side")));
  ASSERT_TRUE(inbox.WaitFor(1, kTimeout));
  // An explicit id for a channel that is announced to the peer must be free and of the side's own
  // parity. The first call reuses an id that is in use, the second asks for 7 on the client side.
  EXPECT_THROW(pair.sets[0]->CreateChannel("taken", {{}, false, from_client->id(), ""}), std::runtime_error);
  EXPECT_THROW(pair.sets[0]->CreateChannel("odd", {{}, false, uint16_t(7), ""}), std::runtime_error);
}

TEST(SctpDataChannelTest, NegotiatedChannelsNeedNoHandshake) {
  ChannelPair pair;
  DataChannelInit init;
  init.negotiated = true;
  // Both ends must use the same id, since nothing is exchanged to match them up. The odd id is
  // accepted on the client side too, because the parity rule is not applied to negotiated
  // channels.
  init.id = 9;
  auto a = pair.sets[0]->CreateChannel("agreed", init);
  auto b = pair.sets[1]->CreateChannel("agreed", init);
  ASSERT_TRUE(pair.Connect(kTimeout));
  ASSERT_TRUE(WaitUntil(kTimeout, [&] { return a->isOpen() && b->isOpen(); }));
  Inbox inbox(*b);
  ASSERT_TRUE(a->send(std::string("out of band")));
  ASSERT_TRUE(inbox.WaitFor(1, kTimeout));
  // Neither end announces the channel, so the peer must not report a new remote one. The message
  // has already arrived by now, so a short wait is enough.
  EXPECT_EQ(pair.WaitRemote(1, 0, milliseconds(50)), nullptr);
}

TEST(SctpDataChannelTest, CloseResetsTheStreamOnBothSides) {
  ChannelPair pair;
  std::shared_ptr<DataChannel> channel, remote;
  ASSERT_TRUE(pair.ConnectWithChannel("closing", {}, &channel, &remote, kTimeout));
  std::atomic<int> closed{0};
  channel->onClosed([&] { ++closed; });
  remote->onClosed([&] { ++closed; });
  // Read before the close, because the id is compared with that of the replacement channel later.
  const uint16_t stream = channel->id();
  channel->close();
  // Closing one end must fire onClosed on both, once for the local channel and once for the remote
  // one.
  ASSERT_TRUE(WaitUntil(kTimeout, [&] { return closed == 2; }));
  EXPECT_TRUE(channel->isClosed());
  EXPECT_TRUE(remote->isClosed());
  EXPECT_THROW(channel->send(std::string("late")), std::runtime_error);
  // The stream id is free again once both sides are reset, and a new
  // channel on it works.
  ASSERT_TRUE(WaitUntil(kTimeout, [&] { return !pair.sets[0]->IsStreamInUse(stream); }));
  auto again = pair.sets[0]->CreateChannel("again", {});
  EXPECT_EQ(again->id(), stream);
  // Index 1, because the closed channel still counts as the first one that end 1 received.
  auto remote_again = pair.WaitRemote(1, 1, kTimeout);
  ASSERT_NE(remote_again, nullptr);
  Inbox inbox(*remote_again);
  ASSERT_TRUE(WaitUntil(kTimeout, [&] { return again->isOpen(); }));
  ASSERT_TRUE(again->send(std::string("reused")));
  ASSERT_TRUE(inbox.WaitFor(1, kTimeout));
}

TEST(SctpDataChannelTest, BufferedAmountFallsAndSignalsLow) {
  ChannelPair pair;
  std::shared_ptr<DataChannel> channel, remote;
  ASSERT_TRUE(pair.ConnectWithChannel("bulk", {}, &channel, &remote, kTimeout));
  Inbox inbox(*remote);
  std::atomic<int> low{0};
  // The threshold equals one message, so the low signal needs more than one message queued first
  // and then a drain. It is set before the first send so that no crossing is missed.
  channel->setBufferedAmountLowThreshold(64 * 1024);
  channel->onBufferedAmountLow([&] { ++low; });
  constexpr int kMessages = 64;
  size_t peak = 0;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(channel->send(Bytes(64 * 1024, uint8_t(i))));
    peak = std::max(peak, channel->bufferedAmount());
  }
  // 4 MiB is more than the association takes at once.
  EXPECT_GT(peak, 64u * 1024);
  ASSERT_TRUE(inbox.WaitFor(kMessages, std::chrono::seconds(30)));
  EXPECT_EQ(channel->bufferedAmount(), 0u);
  // At least one, not exactly one: the amount may cross the threshold several times while the
  // sends and the drain overlap.
  EXPECT_GE(low.load(), 1);
}

TEST(SctpDataChannelTest, LossOfTheAssociationClosesEveryChannel) {
  ChannelPair pair;
  std::shared_ptr<DataChannel> channel, remote;
  ASSERT_TRUE(pair.ConnectWithChannel("doomed", {}, &channel, &remote, kTimeout));
  std::atomic<bool> closed{false};
  remote->onClosed([&] { closed = true; });
  // Stop closes the local channel before it returns, so that check needs no wait. The other end
  // learns of the loss through the association and is waited for.
  pair.sets[0]->Stop();
  EXPECT_TRUE(channel->isClosed());
  ASSERT_TRUE(WaitUntil(kTimeout, [&] { return closed.load(); }));
  EXPECT_EQ(pair.sets[1]->state(), SctpTransport::State::Disconnected);
}

}  // namespace
}  // namespace rtc::impl
