#include "transport/web_rate_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sorvane {
namespace {

constexpr int64_t kT0 = 100000;

// A clean browser report: no loss, 20 ms RTT, 30 fps decoded in 5 ms.
struct Report {
  int64_t lost = 0, packets = 100;
  int32_t rtt = 20;
  bool frozen = false;
  double received = 2000000, jitter = 40, decode = 5;
  int32_t fps = 30;
};

bool Send(WebRateController& c, int64_t now, const Report& r) {
  return c.OnBrowserReport(r.lost, r.packets, r.rtt, r.frozen, now, r.received, r.jitter, r.decode, r.fps);
}

TEST(WebRateControllerTest, TargetSplitsIntoAudioVideoAndAFrameRate) {
  WebRateController c(kT0);
  c.Start(kT0);
  WebRateStats s = c.Update(kT0, 0);
  EXPECT_EQ(s.target_bps, 3000000);
  EXPECT_EQ(s.audio_bps, 96000);
  EXPECT_EQ(s.video_bps, 2454000);
  EXPECT_EQ(s.max_frame_rate, 160);

  // Heavy loss from receiver reports takes the estimate to its floor.
  int64_t now = kT0;
  for (int i = 0; i < 400 && s.target_bps > WebRateController::kMinRateBps; ++i) {
    now += 100;
    if (i % 2 == 0) c.OnReceiverReport(60, 100, 30, now);
    s = c.Update(now, 0);
  }
  EXPECT_EQ(s.target_bps, 64000);
  EXPECT_EQ(s.audio_bps, 25600);
  EXPECT_EQ(s.video_bps, 28800);
  EXPECT_EQ(s.max_frame_rate, 10);
  EXPECT_DOUBLE_EQ(s.loss_fraction, 0.6);
  EXPECT_EQ(s.rtt_ms, 30);
}

TEST(WebRateControllerTest, SilenceHoldsTheTargetAtHalfAMegabit) {
  WebRateController c(kT0);
  c.Start(kT0);
  WebRateStats s = c.Update(kT0 + 1000, 0);
  EXPECT_GT(s.target_bps, 500000) << "the first two seconds follow the estimator";
  s = c.Update(kT0 + 2500, 0);
  EXPECT_EQ(s.target_bps, 500000);
  EXPECT_EQ(s.video_bps, 329000);
  EXPECT_EQ(s.max_frame_rate, 20);
  EXPECT_EQ(s.feedback_age_ms, 2500);
}

TEST(WebRateControllerTest, LossEventsClearTheFloorsAndTheTargetFollowsTheEstimatorDown) {
  WebRateController c(kT0);
  c.Start(kT0);
  int64_t now = kT0;
  for (int i = 0; i < 10; ++i) {  // a clean, stable start that proves a receive rate
    now += 300;
    ASSERT_TRUE(Send(c, now, Report{}));
    c.Update(now, 0);
  }
  ASSERT_GT(c.receiver_floor_bps(), 0);
  const int32_t before = c.Update(now, 0).target_bps;
  Report lossy;
  lossy.lost = 30;
  for (int i = 0; i < 2; ++i) {
    now += 2000;
    c.OnReceiverReport(30, 100, 20, now);
    ASSERT_TRUE(Send(c, now, lossy));
    EXPECT_EQ(c.boost_floor_bps(), 0);
    EXPECT_EQ(c.receiver_floor_bps(), 0);
  }
  const WebRateStats s = c.Update(now + 100, 0);
  EXPECT_LT(s.target_bps, before);
  EXPECT_DOUBLE_EQ(s.loss_fraction, 0.3);
  EXPECT_EQ(c.boost_floor_bps(), 0);
}

TEST(WebRateControllerTest, OutOfRangeBrowserReportsAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    Report report;
  };
  auto with = [](auto change) {
    Report r;
    change(r);
    return r;
  };
  const Case cases[] = {
      {"fps 1001", with([](Report& r) { r.fps = 1001; })},
      {"fps -1", with([](Report& r) { r.fps = -1; })},
      {"decode -1", with([](Report& r) { r.decode = -1; })},
      {"decode 10001", with([](Report& r) { r.decode = 10001; })},
      {"jitter -1", with([](Report& r) { r.jitter = -1; })},
      {"jitter NaN", with([&](Report& r) { r.jitter = nan; })},
      {"received infinite", with([&](Report& r) { r.received = inf; })},
      {"received above 200 Mbps", with([](Report& r) { r.received = 200000001; })},
      {"lost above packets", with([](Report& r) { r.lost = 101; })},
      {"lost negative", with([](Report& r) { r.lost = -1; })},
      {"packets above a million", with([](Report& r) { r.packets = 1000001; })},
      {"rtt above ten seconds", with([](Report& r) { r.rtt = 10001; })},
  };
  for (const Case& c : cases) {
    WebRateController controller(kT0);
    controller.Start(kT0);
    EXPECT_FALSE(Send(controller, kT0 + 10, c.report)) << c.what;
    // Nothing was taken: the report did not count as feedback.
    EXPECT_EQ(controller.Update(kT0 + 10, 0).feedback_age_ms, 10) << c.what;
  }
  WebRateController controller(kT0);
  EXPECT_TRUE(Send(controller, kT0 + 10, Report{}));
}

TEST(WebRateControllerTest, AnOverloadedDecoderCutsTheScaleOncePerSecondAndItRecoversSlowly) {
  WebRateController c(kT0);
  c.Start(kT0);
  Report heavy;
  heavy.decode = 40;  // 40 ms x 30 fps = 1200 > 750
  int64_t now = kT0;
  double expected = 1.0;
  for (int i = 0; i < 24; ++i) {  // six seconds, a report every 250 ms
    ASSERT_TRUE(Send(c, now, heavy));
    if (i % 4 == 0) expected = std::max(expected * 0.75, 0.25);
    EXPECT_DOUBLE_EQ(c.Update(now, 0).decode_scale, expected) << "report " << i;
    now += 250;
  }
  EXPECT_DOUBLE_EQ(expected, 0.25) << "never below a quarter";
  EXPECT_LE(c.Update(now, 0).max_frame_rate, 30);
  const int64_t last_cut = now - 250 * 4;
  // Light reports: nothing for five seconds after the last cut, then +0.025
  // per report that comes at least 500 ms after the one before.
  for (; now < last_cut + 5000; now += 250) {
    ASSERT_TRUE(Send(c, now, Report{}));
    EXPECT_DOUBLE_EQ(c.Update(now, 0).decode_scale, 0.25);
  }
  now += 500;
  ASSERT_TRUE(Send(c, now, Report{}));
  EXPECT_DOUBLE_EQ(c.Update(now, 0).decode_scale, 0.275);
  ASSERT_TRUE(Send(c, now + 100, Report{}));
  EXPECT_DOUBLE_EQ(c.Update(now + 100, 0).decode_scale, 0.275) << "too soon after the last report";
  ASSERT_TRUE(Send(c, now + 700, Report{}));
  EXPECT_DOUBLE_EQ(c.Update(now + 700, 0).decode_scale, 0.3);
}

TEST(WebRateControllerTest, AnOverflowingKeyFrameHoldsAMegabitForThreeSecondsOncePerEightSeconds) {
  WebRateController c(kT0);
  c.Start(kT0);
  int64_t now = kT0 + 6000;  // silent: the target sits at 500 kbps
  ASSERT_EQ(c.Update(now, 0).target_bps, 500000);
  c.OnPipelineCongestion(now);
  for (int64_t t = now + 100; t < now + 3000; t += 500) EXPECT_EQ(c.Update(t, 0).target_bps, 1000000) << t - now;
  EXPECT_EQ(c.Update(now + 3100, 0).target_bps, 500000) << "the hold ends";
  c.OnPipelineCongestion(now + 4000);
  EXPECT_EQ(c.Update(now + 4100, 0).target_bps, 500000) << "a second one within 8 s does nothing";
  c.OnPipelineCongestion(now + 8100);
  EXPECT_EQ(c.Update(now + 8200, 0).target_bps, 1000000);

  // A recent loss report, or a target already at a megabit, rules it out.
  WebRateController lossy(kT0);
  lossy.Start(kT0);
  lossy.Update(kT0 + 6000, 0);
  lossy.OnReceiverReport(0, 100, 20, kT0 + 6000);
  lossy.OnPipelineCongestion(kT0 + 7000);
  EXPECT_LT(lossy.Update(kT0 + 7100, 0).target_bps, 1000000);
  WebRateController fast(kT0);
  fast.OnPipelineCongestion(kT0 + 10);
  EXPECT_EQ(fast.Update(kT0 + 10, 0).target_bps, 3000000);
}

TEST(WebRateControllerTest, RembBelowAnUnfilledLinkKeepsTheLimitAtTheTarget) {
  // Application limited with frame-rate reports: the REMB is the browser's
  // guess about a link the host does not fill. A host that fills the link and
  // hears nothing else from the browser takes the REMB as the limit.
  for (bool limited : {true, false}) {
    WebRateController c(kT0);
    c.Start(kT0);
    int64_t now = kT0;
    for (int i = 0; i < 8; ++i) {
      now += 250;
      if (limited) {
        ASSERT_TRUE(Send(c, now, Report{}));
      } else {
        c.OnBytesSent(3000000 / 8 / 4);
        c.OnReceiverReport(0, 100, 20, now);
      }
      c.Update(now, 0);
    }
    now = kT0 + 3500;  // no loss event or RTT cut for 3 s
    if (limited) {
      ASSERT_TRUE(Send(c, now, Report{}));
    }
    const int32_t target = c.Update(now, 0).target_bps;
    ASSERT_GE(target, 3000000);
    c.OnRemb(2000000, now);
    const WebRateStats s = c.Update(now + 100, 0);
    EXPECT_EQ(s.remb_bps, 2000000);
    if (limited) {
      EXPECT_GE(c.boost_floor_bps(), target);
      EXPECT_GE(s.target_bps, target) << "the REMB does not pull an application-limited sender down";
    } else {
      EXPECT_EQ(c.boost_floor_bps(), 0);
      EXPECT_LE(s.target_bps, 2000000) << "the REMB limits a full link";
    }
  }
}

TEST(WebRateControllerTest, BrowserLossCountsOnlyWhileReceiverReportsAreMissing) {
  WebRateController c(kT0);
  c.Start(kT0);
  Report lossy;
  lossy.lost = 40;
  for (int64_t t = kT0; t <= kT0 + 6000; t += 2000) {
    c.OnReceiverReport(0, 100, 20, t);
    ASSERT_TRUE(Send(c, t + 500, lossy));
    EXPECT_DOUBLE_EQ(c.Update(t + 500, 0).loss_fraction, 0) << t - kT0;
  }
  // The last receiver report is now 2.6 s old.
  ASSERT_TRUE(Send(c, kT0 + 8600, lossy));
  EXPECT_DOUBLE_EQ(c.Update(kT0 + 8600, 0).loss_fraction, 0.4);
}

TEST(WebRateControllerTest, StableReportsProbeAboveTheRemb) {
  WebRateController c(kT0);
  c.Start(kT0);
  int64_t now = kT0;
  c.OnRemb(3000000, now);
  for (int i = 0; i < 30; ++i) {
    now += 250;
    c.OnBytesSent(3000000 / 8 / 4);
    ASSERT_TRUE(Send(c, now, Report{}));
    c.Update(now, 0);
  }
  EXPECT_GT(c.boost_floor_bps(), 3000000) << "1.08 x target + 8 kbps once stable for 3 s";
  const int32_t floor = c.boost_floor_bps();
  c.Update(now + 1600, 0);  // feedback older than 1.5 s
  EXPECT_EQ(c.boost_floor_bps(), 0);
  EXPECT_GT(floor, 0);
}

// What a still desktop gives the browser: the capture's repeat of its last
// picture about once a second, which the browser counts as 1 or, over a
// report interval a little longer than a second, as less (0 as a whole
// number); or nothing at all.
struct StillDesktop {
  bool repeats;
  int32_t fps;
};

// A browser session at 5 ms worker rounds: the host sends what the target
// allows while the desktop moves, and the repeats while it is still. The
// browser sends receiver reports, REMB and its own reports as the page does:
// a second without a new frame is reported as frozen.
class BrowserSession {
 public:
  explicit BrowserSession(StillDesktop still) : still_(still) { c_.Start(now_); }

  // `remb` is what Chromium's receive-side estimate says from `remb_from` ms
  // into the span on; it then climbs 8 % a second while the desktop moves.
  void Run(int64_t ms, bool motion, double remb, int64_t remb_from = 0) {
    const int64_t start = now_;
    for (const int64_t end = now_ + ms; now_ < end;) {
      now_ += 5;
      if (motion) {
        const uint64_t bytes = static_cast<uint64_t>(stats_.target_bps) * 5 / 8000;
        c_.OnBytesSent(bytes);
        second_bytes_ += bytes;
        frames_ += 60.0 / 200;
      } else if (still_.repeats && now_ % 1000 == 0) {
        c_.OnBytesSent(3000);
        second_bytes_ += 3000;
        frames_ += 1;
      }
      if (now_ - start == remb_from) remb_ = remb;
      if (now_ % 500 == 0) {
        if (motion) remb_ *= std::pow(1.08, 0.5);
        c_.OnRemb(static_cast<int32_t>(remb_), now_);
      }
      if (now_ % 1000 == 250) c_.OnReceiverReport(0, static_cast<int64_t>(second_bytes_ / 1200), 2, now_);
      if (now_ % 1000 == 500) {
        Report r;
        r.fps = motion ? static_cast<int32_t>(frames_) : still_.fps;
        r.frozen = frames_ == 0;
        r.packets = static_cast<int64_t>(second_bytes_ / 1200);
        r.received = static_cast<double>(second_bytes_) * 8;
        r.jitter = 2;
        EXPECT_TRUE(Send(c_, now_, r));
        second_bytes_ = 0;
        frames_ = 0;
      }
      stats_ = c_.Update(now_, 0);
    }
  }
  const WebRateStats& stats() const { return stats_; }

 private:
  const StillDesktop still_;
  int64_t now_ = kT0;
  WebRateController c_{kT0};
  WebRateStats stats_ = c_.Update(kT0, 0);
  double remb_ = 5000000;
  uint64_t second_bytes_ = 0;
  double frames_ = 0;
};

TEST(WebRateControllerTest, AStillDesktopKeepsTheTargetForTheMotionAfterIt) {
  // Some seconds into a still desktop Chromium's estimate falls to a few
  // hundred kbps or to almost nothing (both seen). The host is application
  // limited all that time, so the estimate says nothing about the link.
  for (const StillDesktop still : {StillDesktop{true, 1}, StillDesktop{true, 0}, StillDesktop{false, 0}}) {
    for (const double still_remb : {373000.0, 6000.0}) {
      SCOPED_TRACE(testing::Message() << "repeats " << still.repeats << " at " << still.fps << " fps, REMB "
                                      << still_remb);
      BrowserSession session(still);
      session.Run(10000, true, 5000000);
      const int32_t moving = session.stats().target_bps;
      ASSERT_GE(moving, 3000000);
      session.Run(20000, false, still_remb, 8000);
      EXPECT_GE(session.stats().target_bps, moving * 0.85);
      session.Run(3000, true, still_remb);
      EXPECT_GE(session.stats().target_bps, moving * 0.85);
      EXPECT_EQ(session.stats().max_frame_rate, 160);
    }
  }
}

}  // namespace
}  // namespace sorvane
