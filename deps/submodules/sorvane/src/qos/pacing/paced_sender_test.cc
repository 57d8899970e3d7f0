/*
 * Drives a PacedSender from the outside and checks what it sends, drops, counts and logs. Most
 * tests share a fixture with a simulated clock and queue: calls on the pacer post work, RunPending
 * or AdvanceTime executes it, and callbacks append the outcome to vectors that the test then
 * compares. Because time moves only when a test says so, limits such as 149 against 150 ms can be
 * checked exactly. A parameterized suite sends one retransmission to a discard at different
 * stages. The shutdown race and stress tests use real threads and a real task queue instead, so
 * they check totals and sequence numbers rather than timing.
 */
#include "qos/pacing/paced_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include "common/testing/log_capture.h"
#include "qos/pacing/testing/packets.h"
#include "qos/pacing/testing/simulated_pacer_queue.h"
#include "qos/testing/simulated_clock.h"

namespace sorvane {
namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::Timestamp;
using webrtc::TimeDelta;
using Kind = webrtc::RtpPacketToSend::Kind;
using sorvane::testing::MakePacket;
using sorvane::testing::PacketSpec;

// The fixture registers the second SSRC as the retransmission stream of the first. Unregistering
// 1000 or flushing it for a key frame therefore also reaches packets made by Rtx().
constexpr uint32_t kVideoSsrc = 1000;
constexpr uint32_t kRtxSsrc = 1001;

// Copied fields of one sent packet. The sent callback owns the packet and destroys it on return,
// so tests can't keep a pointer to it. transport_seq is -1 when the packet carried no
// transport-wide number.
struct SentRecord {
  uint32_t ssrc;
  Kind kind;
  uint16_t seq;
  int64_t transport_seq;
};

// Common setup: a pacer at 10 Mbps with one registered video stream, but neither started nor
// transport-ready. Tests call Start() when they want packets to leave, and can queue work before
// that to control what the first send round finds.
class PacedSenderTest : public ::testing::Test {
 protected:
  // The clock starts at 10 s, so subtracting a packet age of up to 1200 ms still gives a positive
  // capture time. The RunPending at the end executes the work these setters posted, so a test
  // begins with an idle queue and its first RunPending covers its own calls only.
  PacedSenderTest()
      : clock_(std::make_shared<webrtc::testing::SimulatedClock>(Timestamp::Seconds(10))),
        queue_(std::make_shared<testing::SimulatedPacerQueue>(clock_.get())),
        pacer_(std::make_unique<PacedSender>(nullptr, clock_, queue_, false, false)) {
    pacer_->SetOnSentPacketFunc([this](std::unique_ptr<webrtc::RtpPacketToSend> p, const webrtc::PacedPacketInfo&) {
      sent_.push_back({p->ssrc, *p->kind, p->sequence_number, p->transport_sequence_number.value_or(-1)});
    });
    pacer_->SetOnRtpPacketDroppedFunc([this](const webrtc::RtpPacketToSend& p) { dropped_.push_back(p.sequence_number); });
    pacer_->SetProbeAbortedCallback(
        [this](int32_t id, Timestamp, const std::string& reason) { aborted_.emplace_back(id, reason); });
    pacer_->SetPacingRates(DataRate::KilobitsPerSec(10000), DataRate::Zero());
    pacer_->RegisterVideoSsrc(kVideoSsrc, kRtxSsrc, [this] { ++flushes_; });
    queue_->RunPending();
  }
  // Shutdown and Stop come before the members are destroyed. The callbacks capture `this` and
  // write to sent_, dropped_ and aborted_, which are declared after pacer_ and so are destroyed
  // before it; a task running in between would write to dead vectors.
  ~PacedSenderTest() override {
    pacer_->Shutdown();
    queue_->Stop();
  }

  // Both conditions are needed before packets leave: a ready transport and a started pacer. Tests
  // of the not-ready state skip this or call SetTransportReady(false) afterwards.
  void Start() {
    pacer_->SetTransportReady(true);
    pacer_->EnsureStarted();
    queue_->RunPending();
  }
  // Runs the pacer for `d` of simulated time.
  void Run(TimeDelta d) { queue_->AdvanceTime(d); }

  // Builds a retransmission for the registered stream. It travels on the RTX SSRC, while
  // original_ssrc names the media stream it repairs. `age` is subtracted from the current
  // simulated time, so an age of 10 ms at 10.010 s gives a capture time of 10.000 s; advance the
  // clock before calling, not after.
  std::unique_ptr<webrtc::RtpPacketToSend> Rtx(uint16_t seq, TimeDelta age = TimeDelta::Zero(), bool key = false,
                                               uint64_t bytes = 1000) {
    PacketSpec spec;
    spec.ssrc = kRtxSsrc;
    spec.kind = Kind::kRetransmission;
    spec.sequence_number = seq;
    spec.key_frame = key;
    spec.payload_bytes = bytes;
    spec.capture_time_us = (clock_->Now() - age).us();
    auto p = MakePacket(spec);
    p->original_ssrc = kVideoSsrc;
    return p;
  }
  std::unique_ptr<webrtc::RtpPacketToSend> Media(uint32_t ssrc, Kind kind, uint16_t seq,
                                                 TimeDelta age = TimeDelta::Zero()) {
    PacketSpec spec;
    spec.ssrc = ssrc;
    spec.kind = kind;
    spec.sequence_number = seq;
    spec.capture_time_us = (clock_->Now() - age).us();
    return MakePacket(spec);
  }
  // First packet of a key frame of the registered stream, captured now.
  std::unique_ptr<webrtc::RtpPacketToSend> KeyFrameStart() {
    PacketSpec key;
    key.ssrc = kVideoSsrc;
    key.key_frame = key.first_packet_of_frame = true;
    key.capture_time_us = clock_->Now().us();
    return MakePacket(key);
  }
  int SentOf(Kind k) const {
    int n = 0;
    for (const auto& s : sent_) n += s.kind == k;
    return n;
  }
  // Slot 0 of the stats holds the total, so each reason sits one place higher: kNoBudget is 5 and
  // is read from index 6.
  int64_t DropsFor(PacedSender::DropReason r) const { return pacer_->RetransmissionDropStats()[r + 1]; }

  // The order of these three matters. The queue is built from the clock and the pacer from both,
  // and members are initialized in declaration order, whatever the order in the constructor's
  // list.
  std::shared_ptr<webrtc::testing::SimulatedClock> clock_;
  std::shared_ptr<testing::SimulatedPacerQueue> queue_;
  std::unique_ptr<PacedSender> pacer_;
  std::vector<SentRecord> sent_;
  std::vector<uint16_t> dropped_;
  std::vector<std::pair<int32_t, std::string>> aborted_;
  int flushes_ = 0;
};

// Each wake-up that sent packets ends with one round-done call, after its
// packets; a wake-up that sends nothing makes none.
TEST_F(PacedSenderTest, RoundDoneFollowsEachWakeUpThatSent) {
  std::vector<size_t> sent_at_round;
  // Records how many packets had been sent when each round ended. A strictly growing list proves
  // that no call came from a round without packets, and a last entry equal to sent_.size() proves
  // that the final call came after the last packet.
  pacer_->SetOnSendRoundDoneFunc([&] { sent_at_round.push_back(sent_.size()); });
  Start();
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> frame;
  for (uint16_t seq = 0; seq < 8; ++seq) frame.push_back(Media(kVideoSsrc, Kind::kVideo, seq));
  ASSERT_EQ(pacer_->EnqueuePackets(std::move(frame), clock_->Now(), "screen"), 0);
  Run(TimeDelta::Millis(200));
  ASSERT_EQ(SentOf(Kind::kVideo), 8);
  ASSERT_FALSE(sent_at_round.empty());
  EXPECT_EQ(sent_at_round.back(), sent_.size());
  for (size_t i = 1; i < sent_at_round.size(); ++i) EXPECT_GT(sent_at_round[i], sent_at_round[i - 1]);
  const size_t rounds = sent_at_round.size();
  Run(TimeDelta::Millis(100));  // nothing queued: no round to report
  EXPECT_EQ(sent_at_round.size(), rounds);
}

TEST_F(PacedSenderTest, NothingIsSentBeforeStartAndTransportReady) {
  pacer_->EnqueuePacket(Media(kVideoSsrc, Kind::kVideo, 7));
  Run(TimeDelta::Millis(100));
  EXPECT_TRUE(sent_.empty());
  pacer_->SetTransportReady(true);
  Run(TimeDelta::Millis(100));
  EXPECT_TRUE(sent_.empty());
  pacer_->EnsureStarted();
  queue_->RunPending();
  ASSERT_EQ(sent_.size(), 1u);
  // Waiting costs no number: the packet was queued for 200 ms, yet it takes 0 because
  // transport-wide numbers are given out on exit.
  EXPECT_EQ(sent_[0].transport_seq, 0);
}

TEST_F(PacedSenderTest, RtxBudgetCapacities) {
  // The expected values fit 100 ms of the rate for the budget and 200 ms for the hold queue, each
  // kept within bounds. At 80000 bps, or 10000 bytes/s, these would be 1000 and 2000 bytes and
  // rise to 1500 and 2400. At 1 Mbps they are 12500 and 25000. At 4 Mbps they would be 50000 and
  // 100000, and both stop at 32768.
  struct Row {
    int64_t rate;
    uint64_t version;
    double budget_capacity;
    int64_t hold_capacity;
  } rows[] = {{80000, 1, 1500, 2400},
              {1000000, 2, 12500, 25000},
              {4000000, 3, 32768, 32768},
              {80000, 2, 32768, 32768}};  // an older version is ignored
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.rate << " v" << row.version);
    pacer_->SetRtxBudget(row.rate, row.version);
    queue_->RunPending();
    EXPECT_EQ(pacer_->rtx_budget_capacity_bytes(), row.budget_capacity);
    EXPECT_EQ(pacer_->hold_capacity_bytes(), row.hold_capacity);
  }
}

TEST_F(PacedSenderTest, RetransmissionDiscardReasons) {
  Start();
  struct Row {
    const char* name;
    int64_t budget;
    TimeDelta age;
    PacedSender::DropReason reason;
  } rows[] = {
      {"no budget", 0, TimeDelta::Zero(), PacedSender::kNoBudget},
      {"too old", 1000000, TimeDelta::Millis(1200), PacedSender::kTooOld},
  };
  uint64_t version = 1;
  uint16_t seq = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The version has to grow from row to row, since a budget with an older version is ignored and
    // the row would then run with the previous rate.
    pacer_->SetRtxBudget(row.budget, version++);
    dropped_.clear();
    const int64_t before = DropsFor(row.reason);
    pacer_->EnqueuePacket(Rtx(seq, row.age));
    queue_->RunPending();
    // The "too old" row also has a fresh, still empty budget, which would otherwise put the packet
    // in the hold-back queue. Counting kTooOld straight away shows that age is checked before the
    // packet is held.
    EXPECT_EQ(DropsFor(row.reason), before + 1);
    EXPECT_EQ(dropped_, (std::vector<uint16_t>{seq}));
    ++seq;
  }
  EXPECT_EQ(SentOf(Kind::kRetransmission), 0);
  EXPECT_EQ(pacer_->RetransmissionDropStats()[0], 2);
}

// One retransmission (sequence number 1) meets the discard of `reason` at
// the stage the name gives.
class PacedSenderDropTest;
// `run` takes the test by reference, so a forward declaration of the test class is enough here.
// The class in turn needs DropCase complete as its parameter type, which is why the two are
// declared in this order.
struct DropCase {
  const char* name;
  PacedSender::DropReason reason;
  std::function<void(PacedSenderDropTest&)> run;
};

// The using-declarations make protected fixture members public. The case lambdas below are not
// members of the class and could not reach them otherwise. A new case that needs another fixture
// member has to add it to this list.
class PacedSenderDropTest : public PacedSenderTest, public ::testing::WithParamInterface<DropCase> {
 public:
  using PacedSenderTest::clock_;
  using PacedSenderTest::DropsFor;
  using PacedSenderTest::KeyFrameStart;
  using PacedSenderTest::Media;
  using PacedSenderTest::pacer_;
  using PacedSenderTest::queue_;
  using PacedSenderTest::Run;
  using PacedSenderTest::Rtx;
  using PacedSenderTest::SentOf;
  using PacedSenderTest::sent_;
  using PacedSenderTest::Start;

  // Leaves Rtx(1) in the hold-back queue: a fresh budget starts empty.
  void HoldOne() {
    // An ASSERT in a helper only returns from the helper, not from the test that called it. If
    // this one fails, the case goes on and may report further mismatches.
    Start();
    pacer_->SetRtxBudget(1000000, 1);
    pacer_->EnqueuePacket(Rtx(1));
    queue_->RunPending();
    ASSERT_EQ(pacer_->HeldSequenceNumbers(), (std::vector<uint16_t>{1}));
  }
  // Leaves Rtx(1) admitted and waiting in the paused controller's queue.
  void QueueOne() {
    // No RTX budget has been set at this point, so admission is unlimited and the packet goes
    // straight to the controller. The pause keeps it there, so that a case can change state
    // between admission and sending.
    Start();
    pacer_->Pause();
    pacer_->EnqueuePacket(Rtx(1));
    queue_->RunPending();
    ASSERT_GT(pacer_->QueuedDataSize(), DataSize::Zero());
  }
  // Passes no SSRCs, unlike the video pause test further down, where the list {1, 2} empties the
  // queues of those streams. The pause time is the current simulated time, which the capture-time
  // cases rely on.
  void PauseVideo() {
    pacer_->SetVideoSendPaused(true, {}, clock_->Now());
    queue_->RunPending();
  }
  void Enqueue(std::unique_ptr<webrtc::RtpPacketToSend> p) {
    pacer_->EnqueuePacket(std::move(p));
    queue_->RunPending();
  }
  void Resume() {
    pacer_->Resume();
    queue_->RunPending();
  }
};

TEST_P(PacedSenderDropTest, CountsAndReportsTheReason) {
  const DropCase& c = GetParam();
  c.run(*this);
  // Several cases end with a call that only posts work, such as SetTransportReady(false). Its
  // effect, and with it the discard, happens here.
  queue_->RunPending();
  const PacedSender::DropStats stats = pacer_->RetransmissionDropStats();
  EXPECT_EQ(stats[c.reason + 1], 1);
  // The total guards against double counting: a packet dropped once as held and again under
  // another reason would leave the right slot at 1 but the total at 2.
  EXPECT_EQ(stats[0], 1);
  EXPECT_EQ(dropped_, (std::vector<uint16_t>{1}));
  EXPECT_EQ(SentOf(Kind::kRetransmission), 0);
  EXPECT_TRUE(pacer_->HeldSequenceNumbers().empty());
}

using T = PacedSenderDropTest;
// Each case brings the same packet to a different stage: refused on arrival, held for budget,
// queued in the controller, or refused at the moment of sending. The same event can hit several
// stages, and the name says which one the case aims at.
INSTANTIATE_TEST_SUITE_P(
    Stages, PacedSenderDropTest,
    ::testing::Values(
        DropCase{"PausedAtAdmission", PacedSender::kVideoPaused,
                 [](T& t) {
                   t.Start();
                   t.PauseVideo();
                   t.Enqueue(t.Rtx(1));
                 }},
        DropCase{"CapturedAtThePauseAfterResuming", PacedSender::kVideoPaused,
                 [](T& t) {
                   t.Start();
                   t.PauseVideo();
                   t.Run(TimeDelta::Millis(10));
                   t.pacer_->SetVideoSendPaused(false, {}, t.clock_->Now());
                   // Pins the boundary. The pause began 10 ms ago, so a packet aged 10 ms was
                   // captured at the very instant of the pause. It counts as captured while paused
                   // and is dropped even though video is running again.
                   t.Enqueue(t.Rtx(1, TimeDelta::Millis(10)));
                 }},
        DropCase{"HeldWhenVideoPauses", PacedSender::kVideoPaused,
                 [](T& t) {
                   t.HoldOne();
                   t.PauseVideo();
                 }},
        DropCase{"QueuedWhenVideoPausesDiscardedAtSend", PacedSender::kVideoPaused,
                 [](T& t) {
                   t.QueueOne();
                   t.PauseVideo();
                   t.Resume();
                 }},
        DropCase{"TransportNotReadyAtAdmission", PacedSender::kTransportNotReady,
                 [](T& t) { t.Enqueue(t.Rtx(1)); }},
        DropCase{"HeldWhenTheTransportGoesDown", PacedSender::kTransportNotReady,
                 [](T& t) {
                   // A held retransmission is dropped when the transport goes down rather than
                   // kept for later. Ordinary media behaves differently: in the transport test
                   // below, a video packet queued while not ready is sent once the transport is
                   // back.
                   t.HoldOne();
                   t.pacer_->SetTransportReady(false);
                 }},
        DropCase{"CongestedAtAdmission", PacedSender::kCongested,
                 [](T& t) {
                   t.Start();
                   t.pacer_->SetCongested(true);
                   t.Enqueue(t.Rtx(1));
                 }},
        DropCase{"HeldWhenCongested", PacedSender::kCongested,
                 [](T& t) {
                   t.HoldOne();
                   t.pacer_->SetCongested(true);
                 }},
        DropCase{"RefusedBySendBudget", PacedSender::kNoBudget,
                 [](T& t) {
                   // Admitted while unlimited; the send budget set now is still empty.
                   t.QueueOne();
                   // Setting the budget must not discard what is already queued, which the
                   // assertion before Resume checks. No simulated time passes before Resume, so
                   // the new budget has not filled and the refusal happens at the send step.
                   t.pacer_->SetRtxBudget(1000000, 1);
                   t.queue_->RunPending();
                   ASSERT_EQ(t.DropsFor(PacedSender::kNoBudget), 0);
                   t.Resume();
                 }},
        DropCase{"QueuedWhenItsStreamIsUnregistered", PacedSender::kFlushed,
                 [](T& t) {
                   t.QueueOne();
                   t.pacer_->UnregisterVideoSsrc(kVideoSsrc);
                 }},
        DropCase{"HeldWhenItsStreamIsUnregistered", PacedSender::kFlushed,
                 [](T& t) {
                   t.HoldOne();
                   t.pacer_->UnregisterVideoSsrc(kVideoSsrc);
                 }},
        DropCase{"QueuedWhenAKeyFrameFlushesItsStream", PacedSender::kFlushed,
                 [](T& t) {
                   t.QueueOne();
                   // Here the retransmission already sits in the controller and is counted as
                   // kFlushed. One still in the hold-back queue is counted as kKeyFrameFlushed
                   // instead, as KeyFrameFlushDropsHeldRetransmissionsAndCallsChannel shows. The
                   // pacer is still paused, so the flush happens when the key frame is queued, not
                   // when it is sent.
                   t.Enqueue(t.KeyFrameStart());
                 }},
        DropCase{"StoppedWhileDraining", PacedSender::kStopped,
                 [](T& t) {
                   t.QueueOne();
                   // Audio goes first; a Shutdown arrives while it is sent.
                   t.Enqueue(t.Media(7, Kind::kAudio, 1));
                   // This replaces the fixture's callback, so it has to fill sent_ itself or
                   // SentOf would count nothing. The transport number is not checked in this case
                   // and is simply recorded as 0.
                   t.pacer_->SetOnSentPacketFunc([&t](std::unique_ptr<webrtc::RtpPacketToSend> p,
                                                      const webrtc::PacedPacketInfo&) {
                     t.sent_.push_back({p->ssrc, *p->kind, p->sequence_number, 0});
                     t.pacer_->Shutdown();
                   });
                   t.Resume();
                   // Shows that the drain really began and that Shutdown came in the middle of it.
                   // Without a sent audio packet the case would not have tested a stop between two
                   // packets.
                   ASSERT_EQ(t.SentOf(Kind::kAudio), 1);
                 }}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

TEST_F(PacedSenderTest, HeldRetransmissionsKeepKeyFramesFirstAndExpire) {
  Start();
  pacer_->SetRtxBudget(1000000, 1);  // level starts empty: everything is held
  pacer_->EnqueuePacket(Rtx(1));
  pacer_->EnqueuePacket(Rtx(2));
  pacer_->EnqueuePacket(Rtx(3, TimeDelta::Zero(), true));
  pacer_->EnqueuePacket(Rtx(4, TimeDelta::Zero(), true));
  queue_->RunPending();
  // Key frame packets go ahead of the others, but behind key frame packets that were held earlier.
  // Arrivals 1, 2, 3 (key), 4 (key) become 3, 4, 1, 2, so order within each group is kept.
  EXPECT_EQ(pacer_->HeldSequenceNumbers(), (std::vector<uint16_t>{3, 4, 1, 2}));
  // 12.5 kB/s of budget releases them once the bucket has refilled.
  Run(TimeDelta::Millis(150));
  EXPECT_TRUE(pacer_->HeldSequenceNumbers().empty());
  ASSERT_EQ(SentOf(Kind::kRetransmission), 4);
  EXPECT_EQ(sent_[0].seq, 1);  // renumbered on the wire in send order
}

TEST_F(PacedSenderTest, HeldRetransmissionTooLongIsDiscarded) {
  Start();
  pacer_->SetRtxBudget(100000, 1);  // 2400-byte hold, budget refills 12.5 bytes/ms
  pacer_->EnqueuePacket(Rtx(1, TimeDelta::Zero(), false, 1300));
  // Two payloads of 1300 bytes make 2600, more than the hold queue takes at this rate. The
  // newcomer is refused and the packet already held keeps its place.
  pacer_->EnqueuePacket(Rtx(2, TimeDelta::Zero(), false, 1300));  // does not fit the hold capacity
  queue_->RunPending();
  EXPECT_EQ(DropsFor(PacedSender::kHoldQueueFull), 1);
  pacer_->SetRtxBudget(1, 2);  // refills far too slowly to release
  // Nothing is enqueued during these 250 ms, so the pacer has to wake by itself to discard the
  // held packet.
  Run(TimeDelta::Millis(250));
  EXPECT_EQ(DropsFor(PacedSender::kTooOld), 1);
  EXPECT_TRUE(pacer_->HeldSequenceNumbers().empty());
}

TEST_F(PacedSenderTest, FecFreshnessAndBudgets) {
  Start();
  // The order of the rows matters. The two freshness rows run before any budget is configured,
  // when FEC is limited by age alone. Once budgets have been set they stay in force for the rows
  // after.
  struct Row {
    const char* name;
    TimeDelta age;
    bool configure_budgets;
    bool stream_budget;
    int64_t total_bps;
    bool sent;
  } rows[] = {
      {"149 ms old", TimeDelta::Millis(149), false, false, 0, true},
      {"150 ms old", TimeDelta::Millis(150), false, false, 0, false},
      {"budget without stream entry", TimeDelta::Zero(), true, false, 1000000, false},
      {"stream and total budget", TimeDelta::Zero(), true, true, 1000000, true},
      {"total budget refuses", TimeDelta::Zero(), true, true, 0, false},
      {"total budget grants again", TimeDelta::Zero(), true, true, 1000000, true},
  };
  uint64_t version = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.configure_budgets) {
      std::map<uint32_t, int64_t> streams;
      // SSRC 5 is the stream of the FEC packets below. Once budgets are configured, a stream
      // missing from this map gets nothing, even when the total budget has room.
      if (row.stream_budget) streams[5] = 1000000;
      pacer_->SetFecBudgets(streams, row.total_bps, version++);
      // New budgets need time to fill: 1 Mbps over 100 ms grants up to 12500 bytes, enough for one
      // packet. The packet is built after this wait, so the wait does not add to its age.
      Run(TimeDelta::Millis(100));  // let the budgets fill
    }
    const int before = SentOf(Kind::kFec);
    const int64_t drops_before = pacer_->fec_drop_count();
    // The age is measured when the pacer sends, which is at once here.
    pacer_->EnqueuePacket(Media(5, Kind::kFec, 1, row.age));
    queue_->RunPending();
    EXPECT_EQ(SentOf(Kind::kFec) - before, row.sent ? 1 : 0);
    EXPECT_EQ(pacer_->fec_drop_count() - drops_before, row.sent ? 0 : 1);
  }
}

TEST_F(PacedSenderTest, VideoPauseDropsQueuedAndEarlierCaptures) {
  Start();
  // 100 kbps is only 12.5 bytes per ms, so with no time passing most of the 40 packets below are
  // still queued when the pause arrives.
  pacer_->SetPacingRates(DataRate::KilobitsPerSec(100), DataRate::Zero());  // keeps packets queued
  queue_->RunPending();
  for (uint16_t i = 0; i < 20; ++i) {
    pacer_->EnqueuePacket(Media(1, Kind::kVideo, i));
    pacer_->EnqueuePacket(Media(2, Kind::kVideo, i));
  }
  pacer_->CreateProbeClusters({webrtc::ProbeClusterConfig{clock_->Now(), DataRate::KilobitsPerSec(900),
                                                          TimeDelta::Millis(15), TimeDelta::Millis(2), 5, 3}});
  queue_->RunPending();
  // A few packets may leave before the pause. Counting from this index keeps them out of the final
  // check.
  const size_t sent_before = sent_.size();
  const Timestamp pause_at = clock_->Now();
  pacer_->SetVideoSendPaused(true, {1, 2}, pause_at);
  queue_->RunPending();
  EXPECT_EQ(pacer_->QueuedDataSize(), DataSize::Zero());
  ASSERT_FALSE(aborted_.empty());
  EXPECT_EQ(aborted_.back().second, "video_paused");
  Run(TimeDelta::Millis(10));
  pacer_->SetVideoSendPaused(false, {}, clock_->Now());
  // The age is the time since the pause, here 10 ms, which puts the capture exactly at pause_at.
  // This packet is dropped, while 101, captured at the moment of resuming, is sent. The count of 1
  // below depends on both.
  pacer_->EnqueuePacket(Media(1, Kind::kVideo, 100, clock_->Now() - pause_at));  // captured at the pause
  pacer_->EnqueuePacket(Media(1, Kind::kVideo, 101));
  Run(TimeDelta::Millis(200));
  int video_after = 0;
  for (size_t i = sent_before; i < sent_.size(); ++i) video_after += sent_[i].kind == Kind::kVideo;
  EXPECT_EQ(video_after, 1);
}

TEST_F(PacedSenderTest, TransportNotReadyStopsAllSendingAndDiscardsProbes) {
  LogCapture logs;
  int padding_calls = 0;
  pacer_->SetGeneratePaddingFunc([&](uint32_t, int64_t) {
    ++padding_calls;
    PacedSender::PacketList padding;
    padding.push_back(Media(kVideoSsrc, Kind::kPadding, 0));
    return padding;
  });
  pacer_->SetPacingRates(DataRate::KilobitsPerSec(10000), DataRate::KilobitsPerSec(500));
  Start();
  pacer_->EnqueuePacket(Media(kVideoSsrc, Kind::kVideo, 1));  // padding follows the first media
  Run(TimeDelta::Millis(100));
  ASSERT_GT(SentOf(Kind::kPadding), 0);
  pacer_->SetAllowProbeWithoutMediaPacket(true);
  pacer_->CreateProbeClusters({webrtc::ProbeClusterConfig{clock_->Now(), DataRate::KilobitsPerSec(900),
                                                          TimeDelta::Millis(15), TimeDelta::Millis(2), 5, 1}});
  // The cluster above and the loss of transport are handled in the same RunPending, with no time
  // in between. The cluster is accepted first and then aborted, which is why exactly one entry
  // with id 1 is expected.
  pacer_->SetTransportReady(false);
  queue_->RunPending();
  EXPECT_EQ(aborted_, (std::vector<std::pair<int32_t, std::string>>{{1, "transport_not_ready"}}));

  // While not ready nothing leaves, not even keep-alive padding, and new
  // probe clusters are discarded with their targets logged.
  sent_.clear();
  // Restarting both counters makes the checks below cover the not-ready period only. The later
  // count of one video packet also relies on sent_ having been cleared.
  padding_calls = 0;
  pacer_->EnqueuePacket(Media(kVideoSsrc, Kind::kVideo, 2));
  pacer_->CreateProbeClusters({webrtc::ProbeClusterConfig{clock_->Now(), DataRate::KilobitsPerSec(2000),
                                                          TimeDelta::Millis(15), TimeDelta::Millis(2), 5, 2}});
  Run(TimeDelta::Seconds(1));
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(padding_calls, 0);
  ASSERT_EQ(aborted_.size(), 2u);
  EXPECT_EQ(aborted_[1], (std::pair<int32_t, std::string>{2, "transport_not_ready"}));
  logs.Sync();
  // The logged byte target follows from the request: 2000000 bps for 15 ms is 30000 bits, or 3750
  // bytes.
  EXPECT_EQ(logs.Count("Probe cluster discarded: id=2 reason=transport_not_ready target_bitrate_bps=2000000 "
                       "target_bytes=3750 target_packets=5"),
            1);

  // Ready again, the next kick sends what waited.
  pacer_->SetTransportReady(true);
  // Becoming ready is not relied on to start a round; this call provides the kick that gets the
  // waiting video packet moving.
  pacer_->EnsureStarted();
  Run(TimeDelta::Millis(20));
  EXPECT_EQ(SentOf(Kind::kVideo), 1);
  EXPECT_GT(SentOf(Kind::kPadding), 0);
}

TEST_F(PacedSenderTest, UnregisterVideoSsrcFlushesItsStreamsAndForgetsThem) {
  constexpr uint32_t kOtherSsrc = 2000;
  Start();
  pacer_->Pause();
  pacer_->EnqueuePacket(Media(kOtherSsrc, Kind::kVideo, 12));
  queue_->RunPending();
  // Baseline with only the unrelated stream queued. Getting exactly this size back after
  // unregistering proves that both the media and the RTX packet left the queue and that the other
  // stream was not touched.
  const DataSize other_only = pacer_->QueuedDataSize();
  pacer_->EnqueuePacket(Media(kVideoSsrc, Kind::kVideo, 10));
  pacer_->EnqueuePacket(Rtx(11));
  queue_->RunPending();
  EXPECT_GT(pacer_->QueuedDataSize(), other_only);
  EXPECT_EQ(pacer_->RtxSsrcOf(kVideoSsrc), kRtxSsrc);

  pacer_->UnregisterVideoSsrc(kVideoSsrc);
  queue_->RunPending();
  EXPECT_EQ(pacer_->QueuedDataSize(), other_only);
  // Media packet 10 was flushed as well but does not appear here: only the retransmission is
  // reported through the drop callback.
  EXPECT_EQ(dropped_, (std::vector<uint16_t>{11}));
  EXPECT_EQ(DropsFor(PacedSender::kFlushed), 1);
  EXPECT_EQ(pacer_->RtxSsrcOf(kVideoSsrc), std::nullopt);

  pacer_->Resume();
  queue_->RunPending();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].ssrc, kOtherSsrc);
  // A key frame of the forgotten stream no longer reaches its flush callback.
  pacer_->EnqueuePacket(KeyFrameStart());
  queue_->RunPending();
  EXPECT_EQ(flushes_, 0);
  // Forgetting a stream does not block its SSRC. The key frame is sent like any other video
  // packet, so the count is the other stream's packet plus this one.
  EXPECT_EQ(SentOf(Kind::kVideo), 2);
}

TEST_F(PacedSenderTest, ProbeGating) {
  Start();
  auto probe = [&](int32_t id, Timestamp at, int64_t bps) {
    return webrtc::ProbeClusterConfig{at, DataRate::BitsPerSec(bps), TimeDelta::Millis(15), TimeDelta::Millis(2), 5,
                                      id};
  };
  const Timestamp hold_until = clock_->Now() + TimeDelta::Millis(100);
  pacer_->PauseProbingUntil(hold_until);
  pacer_->CreateProbeClusters({probe(1, clock_->Now(), 1000000), probe(2, clock_->Now(), 1000000)});
  queue_->RunPending();
  Run(TimeDelta::Millis(150));
  pacer_->SetProbeBitrateLimit(2000000);
  // The clock now stands 50 ms past the end of the hold. Cluster 3 was created 1 ms before that
  // end and is refused as stale. Cluster 4 asks for 5 Mbps against a limit of 2 Mbps and is not
  // aborted, since the limit lowers the rate instead of refusing the cluster.
  pacer_->CreateProbeClusters({probe(3, hold_until - TimeDelta::Millis(1), 1000000), probe(4, clock_->Now(), 5000000)});
  queue_->RunPending();
  std::vector<std::pair<int32_t, std::string>> expected = {
      {1, "probe_hold"}, {2, "probe_hold"}, {3, "stale_before_probe_hold"}};
  EXPECT_EQ(aborted_, expected);
}

TEST_F(PacedSenderTest, ProbeLimitCapsTargetRate) {
  Start();
  pacer_->SetProbeBitrateLimit(2000000);
  // No media packet is enqueued in this test, so without this permission the cluster would not
  // become the current one.
  pacer_->SetAllowProbeWithoutMediaPacket(true);
  pacer_->CreateProbeClusters({webrtc::ProbeClusterConfig{clock_->Now(), DataRate::BitsPerSec(5000000),
                                                          TimeDelta::Millis(15), TimeDelta::Millis(2), 5, 9}});
  queue_->RunPending();
  // Only the controller sees the capped cluster: 2 Mbps × 15 ms = 3750 bytes.
  auto& prober = const_cast<webrtc::PacingController&>(pacer_->controller()).prober();
  auto info = prober.CurrentCluster(clock_->Now());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->send_bitrate, DataRate::BitsPerSec(2000000));
  EXPECT_EQ(info->probe_cluster_min_bytes, 3750);
}

TEST_F(PacedSenderTest, RenumbersEverySsrcFromOne) {
  Start();
  // The incoming numbers jump forwards and backwards on purpose: stream 1 arrives as 500, 9, 501
  // and must leave as 1, 2, 3. The input values have no influence on the wire numbers.
  const std::vector<std::pair<uint32_t, uint16_t>> input = {{1, 500}, {2, 40000}, {1, 9}, {1, 501}, {2, 3}};
  for (const auto& [ssrc, seq] : input) pacer_->EnqueuePacket(Media(ssrc, Kind::kVideo, seq));
  queue_->RunPending();
  ASSERT_EQ(sent_.size(), input.size());
  std::map<uint32_t, std::vector<uint16_t>> per_ssrc;
  for (const auto& s : sent_) per_ssrc[s.ssrc].push_back(s.seq);
  EXPECT_EQ(per_ssrc[1], (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(per_ssrc[2], (std::vector<uint16_t>{1, 2}));
}

// The queue sends audio first and takes streams in turn, so packets leave
// in another order than they came; the transport-wide numbers follow the
// order they leave in, gap-free, as the feedback history expects them.
TEST_F(PacedSenderTest, TransportNumbersFollowTheSendOrder) {
  // Everything is queued before Start(), so the first round has all seven packets to choose from.
  // If the pacer were already running, each packet could leave on arrival and the send order would
  // simply match the enqueue order.
  for (uint16_t seq = 0; seq < 3; ++seq) pacer_->EnqueuePacket(Media(1, Kind::kVideo, seq));
  for (uint16_t seq = 0; seq < 3; ++seq) pacer_->EnqueuePacket(Media(2, Kind::kVideo, seq));
  pacer_->EnqueuePacket(Media(3, Kind::kAudio, 0));
  queue_->RunPending();
  Start();
  Run(TimeDelta::Millis(100));
  ASSERT_EQ(sent_.size(), 7u);
  EXPECT_EQ(sent_[0].kind, Kind::kAudio) << "audio goes first";
  EXPECT_NE(sent_[1].ssrc, sent_[2].ssrc) << "the streams take turns";
  for (size_t i = 0; i < sent_.size(); ++i) EXPECT_EQ(sent_[i].transport_seq, static_cast<int64_t>(i));
}

TEST_F(PacedSenderTest, KeyFrameFlushDropsHeldRetransmissionsAndCallsChannel) {
  Start();
  pacer_->SetRtxBudget(1000000, 1);
  pacer_->EnqueuePacket(Rtx(1));
  queue_->RunPending();
  ASSERT_EQ(pacer_->HeldSequenceNumbers().size(), 1u);
  pacer_->EnqueuePacket(KeyFrameStart());
  queue_->RunPending();
  EXPECT_TRUE(pacer_->HeldSequenceNumbers().empty());
  EXPECT_EQ(DropsFor(PacedSender::kKeyFrameFlushed), 1);
  EXPECT_EQ(flushes_, 1);
  // A packet captured before the key frame is discarded from now on.
  pacer_->EnqueuePacket(Media(kVideoSsrc, Kind::kVideo, 2, TimeDelta::Millis(5)));
  queue_->RunPending();
  EXPECT_EQ(SentOf(Kind::kVideo), 1);
}

TEST_F(PacedSenderTest, ShutdownRefusesWork) {
  Start();
  pacer_->Shutdown();
  EXPECT_EQ(pacer_->EnqueuePacket(Media(1, Kind::kVideo, 1)), -1);
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> packets;
  // An empty list gives -1 even on a running pacer, so this line alone says nothing about
  // shutdown. The second call, with a packet in the list, does. EnqueuePackets takes the vector by
  // value, which leaves `packets` empty and ready for reuse.
  EXPECT_EQ(pacer_->EnqueuePackets(std::move(packets), clock_->Now(), "primary_display"), -1);
  packets.push_back(Media(1, Kind::kVideo, 1));
  EXPECT_EQ(pacer_->EnqueuePackets(std::move(packets), clock_->Now(), "primary_display"), -1);
  queue_->RunPending();
  EXPECT_TRUE(sent_.empty());
}

// Hands every post to an inner queue; `before_post` runs once, just before the
// next post, as a Shutdown on another thread would.
class InterceptingQueue : public PacerTaskQueue {
 public:
  explicit InterceptingQueue(std::shared_ptr<testing::SimulatedPacerQueue> inner) : inner_(std::move(inner)) {}
  bool PostDelayedTask(AnyInvocable task, TimeDelta delay) override {
    // exchange clears the hook before running it. It therefore fires once only, and a post made
    // from within the hook would not start it again.
    if (auto hook = std::exchange(before_post, nullptr)) hook();
    return inner_->PostDelayedTask(std::move(task), delay);
  }
  bool IsCurrent() const override { return inner_->IsCurrent(); }
  std::function<void()> before_post;

 private:
  std::shared_ptr<testing::SimulatedPacerQueue> inner_;
};

// Covers the gap between the pacer's own check for shutdown and the queue's answer. The hook stops
// the queue, and in one row the pacer too, after EnqueuePacket has begun posting, so the return
// value must come from the refused post.
TEST_F(PacedSenderTest, EnqueuePacketReportsARefusedTask) {
  struct Row {
    const char* name;
    bool shutdown_before_post;  // else only the queue stops
  } rows[] = {{"queue stopped", false}, {"shutdown races the post", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto inner = std::make_shared<testing::SimulatedPacerQueue>(clock_.get());
    auto queue = std::make_shared<InterceptingQueue>(inner);
    PacedSender pacer(nullptr, clock_, queue, false, false);
    int sent = 0;
    pacer.SetOnSentPacketFunc(
        [&](std::unique_ptr<webrtc::RtpPacketToSend>, const webrtc::PacedPacketInfo&) { ++sent; });
    pacer.SetTransportReady(true);
    pacer.EnsureStarted();
    inner->RunPending();
    // Control step: the same setup accepts and sends a packet, so the -1 further down can only
    // come from the stop.
    EXPECT_EQ(pacer.EnqueuePacket(Media(1, Kind::kVideo, 1)), 0);
    inner->RunPending();
    ASSERT_EQ(sent, 1);
    // The owner's shutdown order: stop the pacer, then its queue.
    queue->before_post = [&] {
      if (row.shutdown_before_post) pacer.Shutdown();
      inner->Stop();
    };
    const size_t pending_before = inner->pending();
    EXPECT_EQ(pacer.EnqueuePacket(Media(1, Kind::kVideo, 2)), -1);
    // A refused task must leave no trace. An unchanged pending count shows it was not stored, and
    // the sent count staying at 1 shows it was not run either.
    EXPECT_EQ(inner->pending(), pending_before);
    inner->RunPending();
    EXPECT_EQ(sent, 1);
  }
}

// Counts the tasks the queue accepted from threads other than its own.
class CountingQueue : public PacerTaskQueue {
 public:
  explicit CountingQueue(std::shared_ptr<TaskQueue> queue) : inner_(std::move(queue)) {}
  bool PostDelayedTask(AnyInvocable task, TimeDelta delay) override {
    // Posts from the pacer's own thread, such as its wake-ups, are left out. The total can then be
    // compared with the calls the producers made.
    const bool outside = !inner_.IsCurrent();
    const bool accepted = inner_.PostDelayedTask(std::move(task), delay);
    if (accepted && outside) accepted_from_outside.fetch_add(1);
    return accepted;
  }
  bool IsCurrent() const override { return inner_.IsCurrent(); }
  std::atomic<int64_t> accepted_from_outside{0};

 private:
  TaskQueuePacerQueue inner_;
};

// Producers race the owner's shutdown: every 0 must stand for a task the
// queue took, every refused task must show as -1.
TEST(PacedSenderShutdownRaceTest, EveryAcceptedPacketReturnsZeroAndNoOther) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto clock = std::make_shared<webrtc::WebrtcClock>(std::make_shared<SystemClock>());
    auto task_queue = std::make_shared<TaskQueue>("pacer");
    auto queue = std::make_shared<CountingQueue>(task_queue);
    auto pacer = std::make_unique<PacedSender>(nullptr, clock, queue, false, false);
    pacer->SetPacingRates(DataRate::KilobitsPerSec(2000000), DataRate::Zero());
    pacer->SetTransportReady(true);
    pacer->EnsureStarted();
    // Posts made by the setup calls above also come from outside the queue's thread. They are
    // subtracted at the end, so that only EnqueuePacket calls remain.
    const int64_t setup_posts = queue->accepted_from_outside.load();
    constexpr int kThreads = 4;
    std::atomic<int64_t> zeros{0};
    std::atomic<int64_t> failures{0};
    std::atomic<int64_t> calls{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&, t] {
        PacketSpec spec;
        spec.ssrc = static_cast<uint32_t>(t + 1);
        while (!done.load()) {
          const int result = pacer->EnqueuePacket(MakePacket(spec));
          (result == 0 ? zeros : failures).fetch_add(1);
          calls.fetch_add(1);
        }
      });
    }
    while (calls.load() < 200 * (round + 1)) std::this_thread::yield();
    pacer->Shutdown();
    task_queue->Stop();
    // At most four calls, one per producer, can be under way at this point. Waiting for 50 more
    // guarantees calls that began after the stop, so the check for failures below cannot depend on
    // luck.
    const int64_t calls_at_stop = calls.load();
    while (calls.load() < calls_at_stop + 50) std::this_thread::yield();
    done = true;
    // The producers must be joined before the counters are compared, because a call can be
    // accepted by the queue before its thread has added to `zeros`. They must also be gone before
    // the pacer is destroyed.
    for (auto& p : producers) p.join();
    EXPECT_GT(failures.load(), 0);
    EXPECT_EQ(zeros.load(), queue->accepted_from_outside.load() - setup_posts);
    pacer.reset();
  }
}

TEST_F(PacedSenderTest, EnqueuePacketsSetsKindFromPayloadType) {
  Start();
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> packets;
  for (uint8_t pt : {96, 97, 98, 111}) {
    // The kind starts out as padding, which none of the expected results is, so each one must come
    // from the payload type. Using the payload type as SSRC lets the map find each packet again
    // whatever order they leave in.
    auto p = Media(static_cast<uint32_t>(pt), Kind::kPadding, 1);
    p->payload_type = pt;
    packets.push_back(std::move(p));
  }
  EXPECT_EQ(pacer_->EnqueuePackets(std::move(packets), clock_->Now(), "primary_display"), 0);
  queue_->RunPending();
  std::map<uint32_t, Kind> kinds;
  for (const auto& s : sent_) kinds[s.ssrc] = s.kind;
  EXPECT_EQ(kinds[96], Kind::kVideo);
  EXPECT_EQ(kinds[97], Kind::kFec);
  EXPECT_EQ(kinds[98], Kind::kFec);
  EXPECT_EQ(kinds[111], Kind::kAudio);
}

TEST_F(PacedSenderTest, WakeLatenessIsLoggedOnceAfter128Samples) {
  LogCapture logs;
  Start();
  // Without a burst allowance every packet waits its own 8 ms slot.
  pacer_->SetPacingRates(DataRate::KilobitsPerSec(1000), DataRate::Zero());
  pacer_->SetSendBurstInterval(TimeDelta::Zero());
  // Each step adds two packets, while 8 ms at 1 Mbps pays for only about 1000 bytes. The queue
  // keeps growing, so the pacer has a deadline to wake for throughout the run.
  for (int i = 0; i < 400; ++i) {
    pacer_->EnqueuePacket(Media(1, Kind::kVideo, static_cast<uint16_t>(i)));
    pacer_->EnqueuePacket(Media(1, Kind::kVideo, static_cast<uint16_t>(i)));
    Run(TimeDelta::Millis(8));
  }
  EXPECT_GT(SentOf(Kind::kVideo), 300);
  logs.Sync();
  // With more than 300 packets sent there would be room for a second batch of 128 samples, so a
  // count of 1 shows that sampling ends after the first. The lateness is exactly 0 because
  // simulated time stops right on each deadline.
  EXPECT_EQ(logs.Count("Pacer wake lateness (deadlines <= 20 ms): samples=128 mean_us=0 max_us=0"), 1);
}

// Many producers enqueue while the pacer drains on its own thread and
// another thread keeps changing its rates, pausing it and taking the
// transport down and up.
TEST(PacedSenderStressTest, ConcurrentEnqueueWhileDraining) {
  auto clock = std::make_shared<webrtc::WebrtcClock>(std::make_shared<SystemClock>());
  auto task_queue = std::make_shared<TaskQueue>("pacer");
  auto queue = std::make_shared<TaskQueuePacerQueue>(task_queue);
  auto pacer = std::make_unique<PacedSender>(nullptr, clock, queue, false, false);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::atomic<int> sent{0};
  // Written on the pacer thread only, read after it has been joined.
  std::map<uint32_t, std::vector<uint16_t>> wire_sequence;
  std::vector<int64_t> transport_sequence;
  // Runs on the pacer thread without a lock. Only `sent` is read by another thread while the pacer
  // is running, which is why it alone is atomic.
  pacer->SetOnSentPacketFunc([&](std::unique_ptr<webrtc::RtpPacketToSend> p, const webrtc::PacedPacketInfo&) {
    wire_sequence[p->ssrc].push_back(p->sequence_number);
    transport_sequence.push_back(p->transport_sequence_number.value_or(-1));
    ++sent;
  });
  const DataRate kFast = DataRate::KilobitsPerSec(2000000);
  pacer->SetPacingRates(kFast, DataRate::Zero());
  pacer->SetTransportReady(true);
  pacer->EnsureStarted();
  std::atomic<bool> producing{true};
  std::thread setter([&] {
    // Runs for as long as packets are being produced, and for at least 50 turns if the producers
    // finish early. Each turn ends with the transport ready and the pacer resumed, so the loop
    // cannot exit in a blocked state.
    for (int i = 0; producing.load() || i < 50; ++i) {
      pacer->SetPacingRates(DataRate::KilobitsPerSec(50000 + 10000 * (i % 20)), DataRate::KilobitsPerSec(i % 3));
      if (i % 2 == 0) pacer->Pause();
      if (i % 5 == 0) pacer->SetTransportReady(false);
      pacer->SetMaxBurstSize(DataSize::Bytes(i % 4 == 0 ? 0 : 20000 + 1000 * (i % 7)));
      pacer->SetSendBurstInterval(TimeDelta::Millis(i % 41));
      pacer->SetMaxHoldBackWindow(TimeDelta::Millis(i % 6));
      pacer->SetAccountForAudioPackets(i % 2 == 1);
      pacer->SetQueueTimeLimit(TimeDelta::Millis(500 + 100 * (i % 20)));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      (void)pacer->ExpectedQueueDelay();
      (void)pacer->FirstSentPacketTime();
      (void)pacer->RetransmissionDropStats();
      pacer->SetTransportReady(true);
      pacer->Resume();
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        PacketSpec spec;
        spec.ssrc = static_cast<uint32_t>(t + 1);
        // Every tenth packet is audio and shares its SSRC with the thread's video: 50 audio and
        // 450 video packets. Audio may overtake video within one SSRC, so gap-free wire numbers
        // are possible only if they are assigned on exit.
        spec.kind = i % 10 == 0 ? Kind::kAudio : Kind::kVideo;
        spec.payload_bytes = 1150;
        EXPECT_EQ(pacer->EnqueuePacket(MakePacket(spec)), 0);
        (void)pacer->QueuedDataSize();
        (void)pacer->OldestPacketAge();
      }
    });
  }
  for (auto& p : producers) p.join();
  producing = false;
  setter.join();
  // Back to a fast, running pacer; this last rate change kicks it.
  pacer->SetTransportReady(true);
  pacer->Resume();
  pacer->SetPacingRates(kFast, DataRate::Zero());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline turns a lost packet into a failed count of 4000 rather than a test that hangs.
  while (sent.load() < kThreads * kPerThread && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(sent.load(), kThreads * kPerThread);
  pacer->Shutdown();
  // The two containers filled by the callback may be read only after this call, since the pacer
  // thread writes them without a lock.
  task_queue->Stop();
  // Every packet entered once and left once, and each SSRC's wire numbers
  // are gap-free from 1 whatever the interleaving.
  std::sort(transport_sequence.begin(), transport_sequence.end());
  std::vector<int64_t> all(kThreads * kPerThread);
  std::iota(all.begin(), all.end(), int64_t{0});
  // After sorting, the numbers must be exactly 0 to 3999. A duplicate, a gap or a packet without a
  // number, recorded as -1, would break the match.
  EXPECT_EQ(transport_sequence, all);
  std::vector<uint16_t> per_ssrc(kPerThread);
  std::iota(per_ssrc.begin(), per_ssrc.end(), uint16_t{1});
  ASSERT_EQ(wire_sequence.size(), static_cast<size_t>(kThreads));
  // These lists are compared unsorted, so they check the order as well: each SSRC must have left
  // with 1 to 500 in sequence.
  for (const auto& [ssrc, seqs] : wire_sequence) EXPECT_EQ(seqs, per_ssrc) << "ssrc " << ssrc;
  pacer.reset();
}

}  // namespace
}  // namespace sorvane
