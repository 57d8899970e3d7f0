/*
 * Feeds the policy made-up inputs at chosen times and checks rate, reason and version, then checks
 * the bitrate split against a table. Policy state carries over from one Update to the next, so the
 * times and ordinals within a test form a sequence and cannot be reordered freely. Steps of 200 ms
 * or more make a decision due; shorter ones appear where blocking, a clock step back or the
 * interval itself is tested.
 */
#include "fec/fec_protection_policy.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sorvane {
namespace {

// The defaults describe a calm link: feedback 10 ms old, no queue, steady bitrate, and an RTT and
// loss run too small for the extra 0.05. The rate then follows from lost / reported alone, unless
// a test changes a field.
FecPolicyInput Input(int64_t now, uint64_t reported, uint64_t lost, int64_t ordinal,
                     int64_t rtt = 50) {
  FecPolicyInput in;
  in.now_ms = now;
  in.rtt_ms = rtt;
  in.queue_delay_ms = 0;
  in.target_bitrate_bps = 2'000'000;
  in.loss.reported = reported;
  in.loss.lost = lost;
  in.loss.longest_loss_run = 1;
  in.loss.latest_feedback_ms = now - 10;
  in.loss.latest_feedback_ordinal = ordinal;
  return in;
}

TEST(FecProtectionPolicyTest, LossTable) {
  struct Row {
    double loss;
    int64_t rtt;
    uint64_t run;
    double rate;
  } rows[] = {
      {0.0, 50, 0, 0},        {0.0049, 50, 5, 0},    {0.005, 50, 1, 0.05},
      {0.01, 120, 1, 0.10},   {0.01, 50, 3, 0.10},   {0.015, 50, 1, 0.10},
      {0.03, 50, 1, 0.15},    {0.05, 50, 1, 0.20},   {0.08, 50, 1, 0.25},
      {0.5, 200, 9, 0.25},
  };
  // Rows sit on the lower bounds of the bands, which belong to the higher rate. The row with loss
  // 0.0049 and run 5 shows that a burst adds nothing below the table, and the last row shows the
  // cap at 0.25.
  for (const auto& row : rows) {
    EXPECT_DOUBLE_EQ(FecProtectionPolicy::RateForLoss(row.loss, row.rtt, row.run), row.rate)
        << row.loss << " rtt " << row.rtt << " run " << row.run;
  }
}

TEST(FecProtectionPolicyTest, StartState) {
  FecProtectionPolicy p;
  EXPECT_DOUBLE_EQ(p.current_rate(), 0.1);
}

TEST(FecProtectionPolicyTest, TwoPercentKeepsTenPercent) {
  FecProtectionPolicy p;
  // 20 of 1000 maps to 0.10, the starting rate, so nothing becomes pending. The FEC bitrate stays
  // -1 because Update does not split bitrates.
  auto out = p.Update(FecMode::kAdaptive, Input(1000, 1000, 20, 1));
  EXPECT_DOUBLE_EQ(out.protection_rate, 0.1);
  EXPECT_EQ(out.reason, kFecReasonLossTable);
  EXPECT_EQ(out.version, 1);
  EXPECT_EQ(out.adaptive, 1);
  EXPECT_EQ(out.fec_bitrate_bps, -1);
  EXPECT_EQ(out.max_delay_ms, 150);
}

TEST(FecProtectionPolicyTest, IncreaseNeedsTwoNewOrdinals) {
  FecProtectionPolicy p;
  // 6 % loss asks for 0.2. Ordinal 1 differs from the initial 0, so this call is already the first
  // confirmation.
  auto out = p.Update(FecMode::kAdaptive, Input(1000, 1000, 60, 1));
  EXPECT_DOUBLE_EQ(out.protection_rate, 0.1);
  EXPECT_DOUBLE_EQ(p.pending_rate(), 0.2);
  out = p.Update(FecMode::kAdaptive, Input(1200, 1000, 60, 1));  // same ordinal
  EXPECT_DOUBLE_EQ(out.protection_rate, 0.1);
  // Ordinal 2 is the second confirmation and the rise takes effect; the call in between counted as
  // a decision, hence version 3.
  out = p.Update(FecMode::kAdaptive, Input(1400, 1000, 60, 2));
  EXPECT_DOUBLE_EQ(out.protection_rate, 0.2);
  EXPECT_EQ(out.version, 3);
}

TEST(FecProtectionPolicyTest, DecreaseNeedsThreeSecondsAndTwoOrdinals) {
  FecProtectionPolicy p;
  p.Update(FecMode::kAdaptive, Input(100, 1000, 60, 1));
  p.Update(FecMode::kAdaptive, Input(300, 1000, 60, 2));
  ASSERT_DOUBLE_EQ(p.current_rate(), 0.2);
  // 1 % loss: 0.05.
  int64_t ordinal = 3;
  // The lower target is first seen here, so the waiting time runs from 500.
  auto out = p.Update(FecMode::kAdaptive, Input(500, 1000, 10, ordinal++));
  out = p.Update(FecMode::kAdaptive, Input(700, 1000, 10, ordinal++));
  EXPECT_DOUBLE_EQ(out.protection_rate, 0.2);  // two ordinals but only 200 ms
  // 2800 ms after the first sight: enough ordinals, but still short of 3000. The next call, at
  // 3500, reaches it exactly.
  out = p.Update(FecMode::kAdaptive, Input(3300, 1000, 10, ordinal++));
  EXPECT_DOUBLE_EQ(out.protection_rate, 0.2);
  out = p.Update(FecMode::kAdaptive, Input(3500, 1000, 10, ordinal++));
  EXPECT_DOUBLE_EQ(out.protection_rate, 0.05);
}

TEST(FecProtectionPolicyTest, LowLossWithLongRttAdds) {
  FecProtectionPolicy p;
  auto out = p.Update(FecMode::kAdaptive, Input(1000, 1000, 10, 1, 120));
  EXPECT_DOUBLE_EQ(out.protection_rate, 0.1);  // 0.05 + 0.05, equal to current
  EXPECT_EQ(out.reason, kFecReasonLossTable);
}

TEST(FecProtectionPolicyTest, QueueDelayBlocksAndProtectsForOneSecond) {
  FecProtectionPolicy p;
  auto in = Input(1000, 1000, 5, 1);
  in.queue_delay_ms = 120;
  auto out = p.Update(FecMode::kAdaptive, in);
  EXPECT_EQ(out.reason, kFecReasonCongestion);
  // Loss of 0.5 % is under the 2 % mark, so the rate becomes the smaller of 0.1 and 0.05.
  EXPECT_DOUBLE_EQ(out.protection_rate, 0.05);
  EXPECT_EQ(p.protect_until_ms(), 2000);
  // Blocked decisions are due every call.
  in.now_ms = 1010;
  out = p.Update(FecMode::kAdaptive, in);
  EXPECT_EQ(out.version, 2);
  // The congested flag, unlike a queue of 120 ms, drops the rate to 0.
  in.congested = 1;
  in.now_ms = 1020;
  out = p.Update(FecMode::kAdaptive, in);
  EXPECT_DOUBLE_EQ(out.protection_rate, 0);
  // Unblocked, but still inside the protection period.
  auto calm = Input(1999, 1000, 5, 2);
  out = p.Update(FecMode::kAdaptive, calm);
  EXPECT_EQ(out.reason, kFecReasonCongestion);
  calm = Input(2200, 1000, 5, 3);
  out = p.Update(FecMode::kAdaptive, calm);
  EXPECT_NE(out.reason, kFecReasonCongestion);
}

TEST(FecProtectionPolicyTest, CongestionWithRealLossGivesTenPercent) {
  FecProtectionPolicy p;
  auto in = Input(1000, 1000, 30, 1);
  in.queue_delay_ms = 120;
  // 3 % loss with fresh feedback and enough reports keeps 0.1 despite the queue, which is below
  // the 250 ms that would force 0.
  EXPECT_DOUBLE_EQ(p.Update(FecMode::kAdaptive, in).protection_rate, 0.1);
}

TEST(FecProtectionPolicyTest, BitrateDropStartsProtection) {
  FecProtectionPolicy p;
  p.Update(FecMode::kAdaptive, Input(1000, 1000, 20, 1));
  auto in = Input(1200, 1000, 20, 2);
  in.target_bitrate_bps = 1'500'000;  // below 80 % of 2 Mbps
  auto out = p.Update(FecMode::kAdaptive, in);
  EXPECT_EQ(out.reason, kFecReasonCongestion);
}

TEST(FecProtectionPolicyTest, FixedAndOffModes) {
  FecProtectionPolicy p;
  auto out = p.Update(FecMode::kFixed, Input(1000, 0, 0, 0));
  EXPECT_DOUBLE_EQ(out.protection_rate, 0.25);
  EXPECT_EQ(out.reason, kFecReasonFixed);
  EXPECT_EQ(out.adaptive, 0);
  // Half the packets are lost, yet the fixed rate does not move.
  out = p.Update(FecMode::kFixed, Input(1200, 1000, 500, 1));
  EXPECT_DOUBLE_EQ(out.protection_rate, 0.25);
  out = p.Update(FecMode::kOff, Input(1400, 1000, 500, 2));
  EXPECT_DOUBLE_EQ(out.protection_rate, 0);
  EXPECT_EQ(out.reason, kFecReasonOff);
  EXPECT_EQ(out.version, 3);  // the counter survives the mode change
}

TEST(FecProtectionPolicyTest, StaleFeedbackAndFewReports) {
  FecProtectionPolicy p;
  auto in = Input(5000, 1000, 100, 1, 500);
  in.loss.latest_feedback_ms = 2500;  // 2.5 s old, limit max(1500, 2000)
  auto out = p.Update(FecMode::kAdaptive, in);
  EXPECT_EQ(out.reason, kFecReasonStaleFeedback);
  EXPECT_DOUBLE_EQ(out.protection_rate, 0.1);
  // More than half are lost, but 39 reports are one short of the minimum, so the loss table is not
  // consulted.
  out = p.Update(FecMode::kAdaptive, Input(5200, 39, 20, 2));
  EXPECT_EQ(out.reason, kFecReasonFewReports);
  EXPECT_DOUBLE_EQ(out.protection_rate, 0.1);
  // The reason describes the target of 0, not the rate in use, which still waits for its
  // confirmations.
  out = p.Update(FecMode::kAdaptive, Input(5400, 1000, 0, 3));
  EXPECT_EQ(out.reason, kFecReasonLowLoss);
}

TEST(FecProtectionPolicyTest, NoDecisionBefore200ms) {
  FecProtectionPolicy p;
  auto first = p.Update(FecMode::kAdaptive, Input(1000, 1000, 20, 1));
  // 199 ms after the first decision, so the stored output comes back and the heavy loss is not
  // looked at.
  auto second = p.Update(FecMode::kAdaptive, Input(1199, 1000, 500, 2));
  EXPECT_EQ(second.version, first.version);
  // Time going backwards resets the state.
  auto back = p.Update(FecMode::kAdaptive, Input(500, 1000, 20, 3));
  // The reset does not touch the decision counter, so this is number 2 rather than 1.
  EXPECT_EQ(back.version, 2);
}

TEST(SplitFecBitrateTest, Table) {
  struct Row {
    const char* name;
    double rate;
    int64_t bitrate;
    double payload_ratio;
    double overhead;
    int64_t media_budget, fec, spare;
  } rows[] = {
      {"quarter, no overhead", 0.25, 1'000'000, 0.94, 0.0, 752'000, 200'000, 0},
      {"overhead 0.3", 0.25, 1'000'000, 0.94, 0.3, 658'000, 175'000, 125'000},
      {"overhead capped at half", 0.0, 1'001, 1.0, 0.9, 501, 0, 500},
      {"nan rate and ratio", std::nan(""), 1000, std::nan(""), std::nan(""), 940, 0, 0},
      {"negative bitrate", 0.1, -5, 0.5, 0, 0, 0, 0},
  };
  for (const auto& row : rows) {
    FecProtectionSettings s;
    s.protection_rate = row.rate;
    auto out = SplitFecBitrate(s, row.bitrate, row.payload_ratio, row.overhead);
    EXPECT_EQ(out.media_budget_bps, row.media_budget) << row.name;
    EXPECT_EQ(out.fec_bitrate_bps, row.fec) << row.name;
    EXPECT_EQ(out.spare_bitrate_bps, row.spare) << row.name;
  }
}

}  // namespace
}  // namespace sorvane
