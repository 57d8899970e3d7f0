// The host's display-resolution runtime on an in-memory mode table and a
// fake clock: requests and their answers, remembered sizes and the video
// gate, the catalogue broadcast, and restores on the last departure.

#include "runtime/display_resolution_runtime.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "display_modes/testing/display_mode_table.h"
#include "runtime/gui_runtime.h"
#include "runtime/peer_event_handler.h"
#include "trust/testing/log_capture.h"

namespace brennvale {
namespace {

using testing::DisplayModeTable;
using testing::Mode;

constexpr char kUuid[] = "6D1F3C2A-0B4E-4F5A-9C8D-7E6F5A4B3C2D";
constexpr uint32_t kDisplay = 41;
// The display id in decimal, a bar and the UUID. It has to equal the key the runtime lists for
// kDisplay, or the requests built from it are refused.
const std::string kKey = std::string("41|") + kUuid;

// Tests set the plain members to steer the runtime and read back what it sent. Handlers and active
// controllers are kept apart so that a peer can be registered without being active.
class FakeHost : public runtime::DisplayResolutionHost {
 public:
  std::map<std::string, std::shared_ptr<PeerEventHandler>> handlers;
  std::set<std::string> active;
  bool shutting_down = false;
  // Starts above zero because the runtime's next restore and broadcast times start at 0, which
  // makes both already due on the first tick.
  uint64_t now = 10'000;
  std::vector<uint32_t> displays = {kDisplay};
  std::vector<std::pair<std::string, std::string>> sent;
  std::vector<std::string> announced;
  int host_infos_built = 0;

  std::shared_ptr<PeerEventHandler> RegisteredHandler(const std::string& peer) override {
    // A find, not operator[], so that asking for an unknown peer yields null and adds no entry to
    // the map.
    auto it = handlers.find(peer);
    return it == handlers.end() ? nullptr : it->second;
  }
  bool IsActiveController(const std::string& peer) override { return active.count(peer) != 0; }
  std::vector<std::string> ActiveControllers() override { return {active.begin(), active.end()}; }
  bool ShuttingDown() override { return shutting_down; }
  std::vector<uint32_t> CaptureDisplays() override { return displays; }
  void AnnounceHostCapabilities(const std::string& peer) override { announced.push_back(peer); }
  std::string BuildHostInformation() override {
    ++host_infos_built;
    // Not JSON on purpose: the helpers below tell this text from the answers by comparing it
    // whole.
    return "host-info";
  }
  void SendControllerData(const std::string& peer, const std::string& text) override { sent.emplace_back(peer, text); }
  uint64_t NowMs() override { return now; }

  // The display-resolution answers sent so far, parsed.
  std::vector<std::pair<std::string, RemoteAction>> Answers() const {
    std::vector<std::pair<std::string, RemoteAction>> answers;
    for (const auto& [peer, text] : sent) {
      RemoteAction action;
      // Text that does not parse is left out without a failure, so tests check the number of
      // answers before they look at one.
      if (text != "host-info" && ParseRemoteAction(action, text)) answers.emplace_back(peer, action);
    }
    return answers;
  }
  size_t HostInfosSentTo(const std::string& peer) const {
    size_t count = 0;
    // The comparison yields 0 or 1, so each matching message adds one.
    for (const auto& [to, text] : sent) count += to == peer && text == "host-info";
    return count;
  }
};

// The runtime holds references to host_ and table_, so it is declared after them: it is built last
// and destroyed first.
class DisplayResolutionRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first mode listed is the current one at the start, so 1920x1080 is what a restore must
    // bring back. The pointer refers into table_, which has to outlive its uses.
    display_ = &table_.Add(kDisplay, kUuid, {Mode(1920, 1080), Mode(1600, 900), Mode(1280, 720), Mode(1024, 768)});
  }

  // Registers the peer and makes it active before awaiting its sizes, since the runtime checks the
  // handler against the registered one. A second call for the same peer replaces the handler,
  // which is how tests model a new connection.
  std::shared_ptr<PeerEventHandler> Connect(const std::string& peer) {
    auto handler = std::make_shared<PeerEventHandler>(&owner_, nullptr);
    host_.handlers[peer] = handler;
    host_.active.insert(peer);
    resolutions_.AwaitControllerDisplayResolutions(peer, handler.get());
    return handler;
  }

  // A controller leaves, as the disconnect handling reports it.
  void Leave(const std::string& peer) {
    host_.active.erase(peer);
    host_.handlers.erase(peer);
    resolutions_.ForgetController(peer);
    // The epoch moves only when nobody is left: with C-1 and C-2 connected, C-1 leaving does not
    // advance it, C-2 leaving afterwards does.
    if (host_.active.empty()) resolutions_.AdvanceControllerEpoch();
  }

  static DisplayResolutionChange Change(int32_t width, int32_t height, uint32_t request_id = 1) {
    DisplayResolutionChange change;
    change.display_key = kKey;
    change.width = width;
    change.height = height;
    change.request_id = request_id;
    return change;
  }

  GuiRuntime owner_;  // only to make handlers
  DisplayModeTable table_;
  testing::TableDisplay* display_ = nullptr;
  FakeHost host_;
  DisplayResolutionRuntime resolutions_{host_, table_};
};

TEST_F(DisplayResolutionRuntimeTest, RequestsAreAnsweredWithTheFreshCatalogue) {
  struct Case {
    const char* name;
    DisplayResolutionChange change;
    bool accepted;
    int set_mode_calls;
    size_t saved;
    int32_t shown_width;
  };
  DisplayResolutionChange wrong_key = Change(1280, 720);
  // The id part still matches; only the part after the bar differs, so this shows that the whole
  // key is compared.
  wrong_key.display_key = "41|another";
  DisplayResolutionChange beyond = Change(1280, 720);
  // The catalogue has a single display, so 1 lies past its end even though the key is right.
  beyond.display_id = 1;
  const std::vector<Case> cases = {
      {"current size: accepted without a switch or a saved mode", Change(1920, 1080), true, 0, 0, 1920},
      {"offered size: switched, the old mode saved", Change(1280, 720), true, 1, 1, 1280},
      {"size not offered", Change(1000, 700), false, 0, 0, 1920},
      {"key of another display", wrong_key, false, 0, 0, 1920},
      {"display beyond the catalogue", beyond, false, 0, 0, 1920},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A table, host and runtime for each case, so that a switch or a saved mode from one cannot
    // reach the next.
    DisplayModeTable table;
    auto& display = table.Add(kDisplay, kUuid, {Mode(1920, 1080), Mode(1280, 720)});
    FakeHost host;
    DisplayResolutionRuntime resolutions(host, table);
    auto handler = std::make_shared<PeerEventHandler>(&owner_, nullptr);
    host.handlers["C-1"] = handler;
    host.active.insert("C-1");
    // Queueing only records the request; the mode changes and the answer goes out on the tick
    // below.
    resolutions.QueueDisplayResolutionRequest("C-1", handler.get(), c.change);
    resolutions.HandleDisplayResolutionChanges();
    const auto answers = host.Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, "C-1");
    const RemoteAction& answer = answers[0].second;
    EXPECT_TRUE(answer.Is(RemoteActionType::DisplayResolutionResult));
    DisplayResolutionChange echoed = c.change;
    // The answer repeats the request unchanged apart from the verdict, which lets the controller
    // match it to what it asked.
    echoed.accepted = c.accepted;
    EXPECT_EQ(answer.display_resolution, echoed);
    ASSERT_EQ(answer.display_resolutions.size(), 1u);
    // The catalogue in the answer is read after the switch: the accepted 1280x720 request shows
    // 1280, a refused one still 1920.
    EXPECT_EQ(answer.display_resolutions[0].width, c.shown_width);
    EXPECT_EQ(display.set_mode_calls, c.set_mode_calls);
    EXPECT_EQ(resolutions.SavedModeCount(), c.saved);
  }
}

TEST_F(DisplayResolutionRuntimeTest, TheQueueHoldsThirtyTwoAnsweredInArrivalOrder) {
  auto handler = Connect("C-1");
  for (uint32_t id = 1; id <= 33; ++id) {
    // Odd ids ask for 1280x720 and even ids for 1600x900, so neighbouring requests always differ.
    // Id 33 finds the queue full and is dropped; had it been kept, the display would end at
    // 1280x720.
    resolutions_.QueueDisplayResolutionRequest("C-1", handler.get(), Change(id % 2 ? 1280 : 1600, id % 2 ? 720 : 900, id));
  }
  EXPECT_EQ(resolutions_.PendingRequestCount(), 32u);
  // One tick works off the whole queue, not one request per tick.
  resolutions_.HandleDisplayResolutionChanges();
  const auto answers = host_.Answers();
  ASSERT_EQ(answers.size(), 32u);
  for (uint32_t i = 0; i < 32; ++i) {
    EXPECT_EQ(answers[i].second.display_resolution.request_id, i + 1);
    EXPECT_TRUE(answers[i].second.display_resolution.accepted);
  }
  EXPECT_EQ(display_->current, Mode(1600, 900));  // request 32
}

TEST_F(DisplayResolutionRuntimeTest, RequestsFromStrangersAreDroppedUnanswered) {
  auto handler = Connect("C-1");
  auto stale = std::make_shared<PeerEventHandler>(&owner_, nullptr);
  resolutions_.QueueDisplayResolutionRequest("C-1", stale.get(), Change(1280, 720));  // not the registered handler
  // Here the handler is the registered one, but C-2 was not added to the active set, so activity
  // alone decides.
  host_.handlers["C-2"] = std::make_shared<PeerEventHandler>(&owner_, nullptr);
  resolutions_.QueueDisplayResolutionRequest("C-2", host_.handlers["C-2"].get(), Change(1280, 720));  // not active
  EXPECT_EQ(resolutions_.PendingRequestCount(), 0u);
  // A queued request whose gate closes before the tick, then one that is answered.
  resolutions_.QueueDisplayResolutionRequest("C-1", handler.get(), Change(1280, 720, 7));
  // The peer stays registered and active, which leaves the closed gate as the only reason to drop
  // request 7.
  handler->gate.Close();
  resolutions_.HandleDisplayResolutionChanges();
  EXPECT_TRUE(host_.Answers().empty());
  EXPECT_EQ(display_->set_mode_calls, 0);
  // Replaces the closed handler with a new one whose gate is open.
  auto reopened = Connect("C-1");
  resolutions_.QueueDisplayResolutionRequest("C-1", reopened.get(), Change(1280, 720, 8));
  resolutions_.HandleDisplayResolutionChanges();
  ASSERT_EQ(host_.Answers().size(), 1u);
  // Id 8 as the sole answer shows that request 7 was discarded and not merely put off.
  EXPECT_EQ(host_.Answers()[0].second.display_resolution.request_id, 8u);
}

TEST_F(DisplayResolutionRuntimeTest, ARequestQueuedBeforeTheLastDepartureIsNeverApplied) {
  auto handler = Connect("C-1");
  resolutions_.QueueDisplayResolutionRequest("C-1", handler.get(), Change(1280, 720));
  // The controller leaves and a new connection of it is back before the tick.
  host_.active.erase("C-1");
  // The handler stays the same and registered throughout, so the changed epoch is the only thing
  // that can stop the request. Leave is not used because it would also forget the controller's
  // pending requests.
  resolutions_.AdvanceControllerEpoch();
  host_.active.insert("C-1");
  resolutions_.HandleDisplayResolutionChanges();
  EXPECT_TRUE(host_.Answers().empty());
  EXPECT_EQ(display_->set_mode_calls, 0);
  // Control: a request after the departure is answered.
  resolutions_.QueueDisplayResolutionRequest("C-1", handler.get(), Change(1280, 720, 2));
  resolutions_.HandleDisplayResolutionChanges();
  ASSERT_EQ(host_.Answers().size(), 1u);
  EXPECT_EQ(display_->current, Mode(1280, 720));
}

TEST_F(DisplayResolutionRuntimeTest, ShuttingDownAnswersNothing) {
  auto handler = Connect("C-1");
  resolutions_.QueueDisplayResolutionRequest("C-1", handler.get(), Change(1280, 720));
  // Set after queueing, so the request is already waiting when shutdown begins; the tick must
  // leave the mode alone as well as send nothing.
  host_.shutting_down = true;
  resolutions_.HandleDisplayResolutionChanges();
  EXPECT_TRUE(host_.Answers().empty());
  EXPECT_EQ(display_->set_mode_calls, 0);
}

TEST_F(DisplayResolutionRuntimeTest, TheLastDepartureRestoresTheModeFromBeforeTheFirstChange) {
  testing::LogCapture log;
  auto one = Connect("C-1");
  auto two = Connect("C-2");
  resolutions_.QueueDisplayResolutionRequest("C-1", one.get(), Change(1600, 900));
  resolutions_.QueueDisplayResolutionRequest("C-2", two.get(), Change(1280, 720));
  // Both requests run in this tick, C-1's 1600x900 and then C-2's 1280x720. The saved mode must
  // remain 1920x1080; saving again on the second switch would make 1600x900 the one restored.
  resolutions_.HandleDisplayResolutionChanges();
  EXPECT_EQ(display_->current, Mode(1280, 720));
  EXPECT_EQ(resolutions_.SavedModeCount(), 1u);
  // One controller leaves while another stays: nothing is restored.
  Leave("C-1");
  // More than the 2000 ms retry interval, so it is the remaining controller that prevents the
  // restore, not the timer.
  host_.now += 5000;
  resolutions_.HandleDisplayResolutionChanges();
  EXPECT_EQ(display_->current, Mode(1280, 720));
  // Idle retries while a controller is active do not restore either.
  host_.now += 5000;
  resolutions_.HandleDisplayResolutionChanges();
  EXPECT_EQ(display_->current, Mode(1280, 720));
  Leave("C-2");
  // The clock has not moved since the last tick, so the departure itself brings the restore.
  resolutions_.HandleDisplayResolutionChanges();
  EXPECT_EQ(display_->current, Mode(1920, 1080));
  EXPECT_EQ(resolutions_.SavedModeCount(), 0u);
  EXPECT_TRUE(log.Contains("info|Restored original display modes after remote control"));
}

TEST_F(DisplayResolutionRuntimeTest, AForcedRestoreWorksWhileAControllerIsActive) {
  auto handler = Connect("C-1");
  resolutions_.QueueDisplayResolutionRequest("C-1", handler.get(), Change(1024, 768));
  resolutions_.HandleDisplayResolutionChanges();
  ASSERT_EQ(display_->current, Mode(1024, 768));
  // Enough time passes that the retry interval cannot be what holds the unforced restore back.
  host_.now += 10'000;
  resolutions_.RestoreHostDisplayResolutions(false);
  EXPECT_EQ(display_->current, Mode(1024, 768));
  // Forcing skips the check for active controllers, and a successful restore also clears the saved
  // mode.
  resolutions_.RestoreHostDisplayResolutions(true);
  EXPECT_EQ(display_->current, Mode(1920, 1080));
  EXPECT_EQ(resolutions_.SavedModeCount(), 0u);
}

TEST_F(DisplayResolutionRuntimeTest, AFailingRestoreWarnsOnceThenRetriesSilentlyEveryTwoSeconds) {
  testing::LogCapture log;
  auto handler = Connect("C-1");
  resolutions_.QueueDisplayResolutionRequest("C-1", handler.get(), Change(1280, 720));
  resolutions_.HandleDisplayResolutionChanges();
  ASSERT_EQ(display_->set_mode_calls, 1);
  // Set only after the first switch succeeded, so a mode is saved and just the way back fails. The
  // table counts failed attempts too, which is what the assertions below rely on.
  display_->fail_switch = true;
  Leave("C-1");
  resolutions_.HandleDisplayResolutionChanges();
  EXPECT_EQ(display_->set_mode_calls, 2);
  // Within 2000 ms no retry; at 2000 ms one.
  host_.now += 1999;
  // The attempt failed at 10000, so 11999 is still too early and 12000 is the first time a retry
  // may run.
  resolutions_.HandleDisplayResolutionChanges();
  EXPECT_EQ(display_->set_mode_calls, 2);
  host_.now += 1;
  resolutions_.HandleDisplayResolutionChanges();
  EXPECT_EQ(display_->set_mode_calls, 3);
  size_t warnings = 0;
  for (const std::string& line : log.Lines()) {
    warnings += line.find("warning|Could not restore every display mode; will retry while idle") != std::string::npos;
  }
  // Two restores have failed by now, yet just the first may warn, or an idle host would fill its
  // log every two seconds.
  EXPECT_EQ(warnings, 1u);
  display_->fail_switch = false;
  // The interval runs from the last attempt: failures at 10000 and 12000 put the next one at
  // 14000.
  host_.now += 2000;
  resolutions_.HandleDisplayResolutionChanges();
  EXPECT_EQ(display_->current, Mode(1920, 1080));
  EXPECT_TRUE(log.Contains("info|Restored original display modes after remote control"));
}

TEST_F(DisplayResolutionRuntimeTest, WithoutARememberedListVideoStartsAtTheDeadline) {
  Connect("C-1");
  EXPECT_FALSE(resolutions_.IsVideoAllowed("C-1"));
  // An empty peer asks about all controllers together, so one that is still waiting holds it back;
  // a peer the runtime does not track is let through.
  EXPECT_FALSE(resolutions_.IsVideoAllowed(""));
  EXPECT_TRUE(resolutions_.IsVideoAllowed("C-unknown"));
  host_.now += 1999;
  resolutions_.HandleDisplayResolutionChanges();
  EXPECT_FALSE(resolutions_.IsVideoAllowed("C-1"));
  host_.now += 1;
  // Connected at 10000, the controller may have video from 12000. No tick runs between moving the
  // clock and asking, so the gate compares the time itself.
  EXPECT_TRUE(resolutions_.IsVideoAllowed("C-1"));
  EXPECT_TRUE(resolutions_.IsVideoAllowed(""));
  // A list after the deadline holds video again until the tick applied it.
  resolutions_.StoreRememberedDisplayResolutions("C-1", host_.handlers["C-1"].get(),
                                                 {{kKey, 1280, 720, 0, 0, false}});
  EXPECT_FALSE(resolutions_.IsVideoAllowed("C-1"));
  resolutions_.HandleDisplayResolutionChanges();
  EXPECT_TRUE(resolutions_.IsVideoAllowed("C-1"));
  EXPECT_EQ(display_->current, Mode(1280, 720));
}

TEST_F(DisplayResolutionRuntimeTest, RememberedSizesAreAppliedOnTheNextTickThenVideoStarts) {
  struct Case {
    const char* name;
    std::vector<RemoteDisplayResolution> remembered;
    runtime::DisplayMode shown;
    size_t announcements;
    bool logged_unavailable;
  };
  // The last three values of an entry are a pixel width, a pixel height and whether they are
  // required. That is why 1280x720 with 2560x1440 pixels is refused although the size itself is
  // offered.
  const std::vector<Case> cases = {
      {"an offered size is applied and announced", {{kKey, 1280, 720, 0, 0, false}}, Mode(1280, 720), 1, false},
      {"with its pixel size", {{kKey, 1600, 900, 1600, 900, true}}, Mode(1600, 900), 1, false},
      {"a size the display lacks keeps the mode", {{kKey, 1000, 700, 0, 0, false}}, Mode(1920, 1080), 1, true},
      {"another pixel size keeps the mode", {{kKey, 1280, 720, 2560, 1440, true}}, Mode(1920, 1080), 1, true},
      {"an unknown display is skipped quietly", {{"7|gone", 1280, 720, 0, 0, false}}, Mode(1920, 1080), 1, false},
      {"an empty list announces nothing", {}, Mode(1920, 1080), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    DisplayModeTable table;
    auto& display = table.Add(kDisplay, kUuid, {Mode(1920, 1080), Mode(1600, 900), Mode(1280, 720)});
    FakeHost host;
    DisplayResolutionRuntime resolutions(host, table);
    auto handler = std::make_shared<PeerEventHandler>(&owner_, nullptr);
    host.handlers["C-1"] = handler;
    host.active.insert("C-1");
    resolutions.AwaitControllerDisplayResolutions("C-1", handler.get());
    resolutions.StoreRememberedDisplayResolutions("C-1", handler.get(), c.remembered);
    // A second list on the same connection is ignored.
    resolutions.StoreRememberedDisplayResolutions("C-1", handler.get(), {{kKey, 1600, 900, 0, 0, false}});
    EXPECT_FALSE(resolutions.IsVideoAllowed("C-1"));
    EXPECT_FALSE(resolutions.IsVideoAllowed(""));
    resolutions.HandleDisplayResolutionChanges();
    EXPECT_TRUE(resolutions.IsVideoAllowed("C-1"));
    EXPECT_TRUE(resolutions.IsVideoAllowed(""));
    EXPECT_EQ(display.current, c.shown);
    // One announcement follows a non-empty list even when none of its sizes could be applied; an
    // empty list releases the video without one.
    EXPECT_EQ(host.announced.size(), c.announcements);
    // The message is meant for a known display that lacks the remembered size; a key that matches
    // no display is not logged this way.
    EXPECT_EQ(log.Contains("info|Remembered display resolution is unavailable; keeping current mode"),
              c.logged_unavailable);
  }
}

TEST_F(DisplayResolutionRuntimeTest, ANewConnectionOfTheControllerStartsItsStateOver) {
  auto first = Connect("C-1");
  resolutions_.StoreRememberedDisplayResolutions("C-1", first.get(), {});
  resolutions_.HandleDisplayResolutionChanges();
  EXPECT_TRUE(resolutions_.IsVideoAllowed("C-1"));
  // A repeated connected report of the same connection changes nothing.
  resolutions_.AwaitControllerDisplayResolutions("C-1", first.get());
  EXPECT_TRUE(resolutions_.IsVideoAllowed("C-1"));
  // Another connection waits again and may send its own list.
  auto second = Connect("C-1");
  EXPECT_FALSE(resolutions_.IsVideoAllowed("C-1"));
  // The first connection already sent a list, so acceptance here shows that the limit of one list
  // counts per connection, not per controller.
  resolutions_.StoreRememberedDisplayResolutions("C-1", second.get(), {{kKey, 1024, 768, 0, 0, false}});
  resolutions_.HandleDisplayResolutionChanges();
  EXPECT_TRUE(resolutions_.IsVideoAllowed("C-1"));
  EXPECT_EQ(display_->current, Mode(1024, 768));
}

TEST_F(DisplayResolutionRuntimeTest, EveryActiveControllerHearsOfACatalogueChangeOnce) {
  auto one = Connect("C-1");
  Connect("C-2");
  // The first broadcast tells both of the catalogue as it is.
  resolutions_.HandleDisplayResolutionChanges();
  EXPECT_EQ(host_.HostInfosSentTo("C-1"), 1u);
  EXPECT_EQ(host_.HostInfosSentTo("C-2"), 1u);
  // Unchanged: nothing more, however long.
  for (int i = 0; i < 3; ++i) {
    // A full interval passes each time, so the catalogue is compared again on every round and
    // silence means that it was found equal.
    host_.now += 2000;
    resolutions_.HandleDisplayResolutionChanges();
  }
  EXPECT_EQ(host_.HostInfosSentTo("C-1"), 1u);
  resolutions_.QueueDisplayResolutionRequest("C-1", one.get(), Change(1280, 720));
  // The clock has not moved since the last tick, so a change made by a request is told at once,
  // without waiting for the interval. C-2 hears of it too, though C-1 asked.
  resolutions_.HandleDisplayResolutionChanges();
  EXPECT_EQ(host_.HostInfosSentTo("C-1"), 2u);
  EXPECT_EQ(host_.HostInfosSentTo("C-2"), 2u);
  // A change made behind our back shows up within 2000 ms.
  display_->current = Mode(1600, 900);
  host_.now += 1999;
  // The last comparison was at 16000, so at 17999 none is due and at 18000 the change is found.
  resolutions_.HandleDisplayResolutionChanges();
  EXPECT_EQ(host_.HostInfosSentTo("C-2"), 2u);
  host_.now += 1;
  resolutions_.HandleDisplayResolutionChanges();
  EXPECT_EQ(host_.HostInfosSentTo("C-2"), 3u);
}

}  // namespace
}  // namespace brennvale
