#pragma once

// A suite whose tests share one pair of installations: started once before
// the first test, stopped after the last, each test on the controller's
// screen. A pair that could not start fails every test; one that this
// machine cannot run skips them.

#include <gtest/gtest.h>

namespace brennvale::testing {

template <typename PairT>
class PairSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pair_ = new PairT;
    pair_->error = pair_->Start();
  }
  static void TearDownTestSuite() {
    pair_->Stop();
    delete pair_;
    pair_ = nullptr;
  }
  void SetUp() override {
    if (!pair_->skip.empty()) GTEST_SKIP() << pair_->skip;
    ASSERT_EQ(pair_->error, "");
    PairT::UseDisplay(pair_->controller_box);
  }

  static inline PairT* pair_ = nullptr;
};

}  // namespace brennvale::testing
