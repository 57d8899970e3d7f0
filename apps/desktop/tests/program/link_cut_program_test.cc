// Two installations of the built program, each in its box and network
// namespace, on our signalling server on the router between them, on the
// "wifi" link, when that link goes away: cut for 5 s or for 20 s between
// the two (the server stays reachable), or cut for 5 s from everything, or
// for 5 s on the "mobile" and the "bad" link and 20 s on "bad", the
// picture comes back by itself once the link returns, or the stream window
// says the session ended; it never stays frozen without a word. After the
// controller's address changes in mid-session the session comes back or
// ends, and the person can connect again from the new address. Each case
// has a session of its own and prints what it measured.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/program/testing/link_pair.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Side = testing::LinkRig::Side;

constexpr char kHostId[] = "271828182";
constexpr char kHostPassword[] = "cutpw1";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct CutCase {
  const char* name;
  std::chrono::seconds length;
  bool keep_signalling;
  double picture_back_within;  // seconds; 0: the session may end instead
  const char* profile = "wifi";
};

class LinkCutProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    error_ = pair_.Start("bvlkc", 123, kHostId, kHostPassword);
    if (!pair_.skip.empty()) GTEST_SKIP() << pair_.skip;
    ASSERT_EQ(error_, "");
    ASSERT_EQ(pair_.rig.Apply(*testing::FindLinkProfile("wifi")), "");
    testing::StreamWindowPair::UseDisplay(pair_.controller_box);
  }
  void TearDown() override { pair_.Stop(); }

  // After the link returned: the picture moves from `frame` within `bound`, or the
  // stream window shows the end of the session; which of the two, and when.
  struct After {
    double picture_seconds = -1;  // below 0: it did not move on
    std::string status;           // the status text shown, if any
    double status_seconds = -1;
    double closed_seconds = -1;  // when the stream window went, if it did
  };
  After WatchAfterTheLink(int frame, std::chrono::seconds bound) {
    After after;
    const auto back = Clock::now();
    // The screen reader is slow to ask: the picture is looked at between.
    auto next_look = back + 1s;
    pair_.controller.WaitWhileTicking([&] {
      if (after.closed_seconds < 0 && !pair_.Shown(pair_.stream.id)) after.closed_seconds = Seconds(Clock::now() - back);
      const int now = after.closed_seconds < 0 ? pair_.ReadFrame() : -1;
      if (now >= 0 && now != frame) {
        after.picture_seconds = Seconds(Clock::now() - back);
        return true;
      }
      if (after.status.empty() && Clock::now() >= next_look) {
        next_look = Clock::now() + 2s;
        if (!(after.status = pair_.StatusShown()).empty()) after.status_seconds = Seconds(Clock::now() - back);
      }
      return false;
    }, bound);
    return after;
  }

  void Cut(const CutCase& row);

  testing::LinkPair pair_;
  std::string error_;
};

void LinkCutProgramTest::Cut(const CutCase& row) {
  ASSERT_EQ(pair_.rig.Apply(*testing::FindLinkProfile(row.profile)), "");
  ASSERT_EQ(pair_.FocusStream(), "") << pair_.AllLogs();
  const int before = pair_.ReadFrame();
  ASSERT_GE(before, 0);
  ASSERT_EQ(pair_.rig.StartCut(row.keep_signalling), "");
  const auto cut = Clock::now();
  // Within the cut the picture stops; what the window says meanwhile.
  std::string during;
  int frozen = -1;
  pair_.controller.WaitWhileTicking([&] {
    frozen = pair_.ReadFrame();
    if (during.empty()) during = pair_.StatusShown();
    return Clock::now() - cut >= row.length;
  }, row.length + 5s);
  pair_.rig.EndCut();
  // The picture the cut froze; one moving again reads another number.
  const int frame = frozen >= 0 ? frozen : pair_.ReadFrame();
  const After after = WatchAfterTheLink(frame, 40s);
  std::printf("%s: frame %d before the cut, %d at its end; during it the window said \"%s\"; after it the picture "
              "moved on after %.2f s, the status \"%s\" showed after %.2f s, the window went after %.2f s\n",
              row.name, before, frame, during.c_str(), after.picture_seconds, after.status.c_str(),
              after.status_seconds, after.closed_seconds);
  // It never hangs: the picture moves on, or the window says the session ended.
  ASSERT_TRUE(after.picture_seconds >= 0 || !after.status.empty() || after.closed_seconds >= 0)
      << "frozen without a word 40 s after the link returned" << pair_.ControllerScreen("link_cut_frozen")
      << pair_.AllLogs();
  if (row.picture_back_within > 0) {
    EXPECT_GE(after.picture_seconds, 0) << after.status << pair_.AllLogs();
    EXPECT_LE(after.picture_seconds, row.picture_back_within) << pair_.AllLogs();
  }
  if (after.picture_seconds >= 0) {
    // The session carries on: typing still reaches the host exactly.
    ASSERT_EQ(pair_.FocusStream(), "") << pair_.AllLogs();
    EXPECT_EQ(pair_.Type("after the cut", 20s), "after the cut") << pair_.host_box.Output();
  }
}

TEST_F(LinkCutProgramTest, AFiveSecondCutBetweenTheTwoGivesThePictureBackWithinTwoSeconds) {
  Cut({"5 s between the two", 5s, true, 2.0});
}

TEST_F(LinkCutProgramTest, ATwentySecondCutBetweenTheTwoGivesThePictureBackOrEndsTheSession) {
  Cut({"20 s between the two", 20s, true, 0});
}

TEST_F(LinkCutProgramTest, AFiveSecondCutOfEverythingGivesThePictureBackWithinTwoSeconds) {
  Cut({"5 s of everything", 5s, false, 2.0});
}

TEST_F(LinkCutProgramTest, AFiveSecondCutOnAMobileLinkGivesThePictureBackWithinTwoSeconds) {
  Cut({"5 s on mobile", 5s, true, 2.0, "mobile"});
}

TEST_F(LinkCutProgramTest, AFiveSecondCutOnABadLinkGivesThePictureBackWithinTwoSeconds) {
  Cut({"5 s on bad", 5s, true, 2.0, "bad"});
}

TEST_F(LinkCutProgramTest, ATwentySecondCutOnABadLinkGivesThePictureBackOrEndsTheSession) {
  Cut({"20 s on bad", 20s, true, 0, "bad"});
}

// The controller moves to another address in mid-session: its picture
// stops; the session comes back, or the window says it ended, or the window
// goes with the session. Then the person connects again, from the new
// address, and sees the host's picture.
TEST_F(LinkCutProgramTest, AfterTheControllersAddressChangesTheSessionEndsOrComesBackAndConnectsAgain) {
  ASSERT_EQ(pair_.FocusStream(), "") << pair_.AllLogs();
  const int before = pair_.ReadFrame();
  ASSERT_GE(before, 0);
  const std::string moved = pair_.rig.ChangeAddress(Side::kController);
  ASSERT_FALSE(moved.empty());
  const auto changed = Clock::now();
  // Frames under way may still arrive: the picture stops first.
  int frozen = pair_.ReadFrame();
  auto since = Clock::now();
  pair_.controller.WaitWhileTicking([&] {
    const int frame = pair_.ReadFrame();
    if (frame != frozen) {
      frozen = frame;
      since = Clock::now();
    }
    return Clock::now() - since >= 2s;
  }, 15s);
  const double stopped = Seconds(since - changed);
  const After after = WatchAfterTheLink(frozen, 45s);
  std::printf("address change to %s: the picture stopped after %.2f s; then it moved on after %.2f s, the status \"%s\" "
              "showed after %.2f s, the stream window went after %.2f s\n",
              moved.c_str(), stopped, after.picture_seconds, after.status.c_str(), after.status_seconds,
              after.closed_seconds);
  ASSERT_TRUE(after.picture_seconds >= 0 || !after.status.empty() || after.closed_seconds >= 0)
      << "frozen without a word 45 s after the address changed" << pair_.ControllerScreen("link_address_change")
      << pair_.AllLogs();
  if (after.closed_seconds < 0) return;

  // The session ended: the person connects again.
  const auto again = Clock::now();
  testing::ProgramSession& controller = pair_.controller;
  // The person types the ID into the main window and clicks its Connect
  // button. (RequestConnection would give the keyboard to the window under
  // the pointer: under openbox that is the main window's frame.)
  ASSERT_TRUE(ui::testing::RunXdotool({"windowactivate", "--sync", pair_.main.id}));
  testing::ScreenElement connect;
  ASSERT_TRUE(controller.WaitWhileTicking([&] {
    return testing::FindScreenElement(testing::ScreenElementsOf(pair_.controller_box, BV_ATSPI_LABELS), "push button",
                                      LocalizeText("connect", kLanguageEnglish), &connect);
  }, 20s)) << pair_.ControllerScreen("link_address_no_connect");
  ASSERT_TRUE(ui::testing::ClickAt(pair_.main.x + testing::ProgramSession::kIdFieldX,
                                   pair_.main.y + testing::ProgramSession::kIdFieldY));
  ASSERT_TRUE(ui::testing::PressKey("ctrl+a") && ui::testing::TypeText(kHostId));
  ASSERT_TRUE(ui::testing::MovePointer(connect.cx() - 20, connect.cy()) && ui::testing::ClickAt(connect.cx(), connect.cy()));
  ui::testing::Box card;
  ASSERT_EQ(controller.WaitForPromptCard(pair_.main, &card), "")
      << pair_.ControllerScreen("link_address_no_prompt") << "\n--- the controller's media log:\n"
      << controller.MediaLog().substr(controller.MediaLog().size() > 12000 ? controller.MediaLog().size() - 12000 : 0);
  ASSERT_EQ(testing::ProgramSession::EnterPassword(pair_.main, card, kHostPassword), "");
  pair_.stream = {};
  ASSERT_EQ(controller.WaitForStreamWindow(pair_.main, &pair_.stream), "");
  EXPECT_TRUE(controller.WaitWhileTicking([&] { return pair_.ReadFrame() >= 0; }, 40s))
      << "no picture after connecting again" << pair_.ControllerScreen("link_address_again") << pair_.AllLogs();
  std::printf("connected again from %s: the picture showed %.2f s after the connect\n", moved.c_str(),
              Seconds(Clock::now() - again));
  EXPECT_NE(pair_.rig.net().server().Output().find("opened from " + moved), std::string::npos);
}

}  // namespace
}  // namespace brennvale
