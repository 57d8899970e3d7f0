// The unlock prompt on a stream window kept in memory, with saved passwords
// in the credential store (held in memory by the test's secret backend).
#include "gui/stream/session_unlock.h"

#include <gtest/gtest.h>

#include "gui/ui_runtime/memory_backend.h"
#include "i18n/translation.h"
#include "platform/linux/testing/memory_secret_backend.h"
#include "testing/wait_until.h"
#include "trust/testing/recording_trust_runtime.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;

const std::string kHistory = std::string(unlock::kHistoryPrefix) + std::string(64, 'a');
const std::string kViewer = std::string(unlock::kWindowsViewerPrefix) + std::string(64, 'b');

class FixedClock : public TrustClock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return now; }
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000s;
};

// Counts the store's calls and passes them on to the credential store.
class CountingStore : public CredentialUnlockPasswordStore {
 public:
  bool UpdateSavedPassword(const unlock::SavedPassword& record, bool accepted,
                           const std::vector<uint8_t>* new_password) override {
    ++updates;
    return fail_updates ? false : CredentialUnlockPasswordStore::UpdateSavedPassword(record, accepted, new_password);
  }
  std::atomic<int> updates{0};
  std::atomic<bool> fail_updates{false};
};

class SessionUnlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = ui::StreamWindow::create(factory_);
    inputs_.history_account = [] { return std::string(kHistory); };
    inputs_.submit = [this](std::shared_ptr<std::string> secret) {
      submitted_.push_back(*secret);
      std::lock_guard lock(session_.unlock_mutex);
      session_.unlock.state = kUnlockSubmitted;
    };
  }
  void Offer(const std::string& nonce, const std::string& account) {
    std::lock_guard lock(session_.unlock_mutex);
    session_.unlock.state = kUnlockOfferReceived;
    session_.unlock.offer.nonce = nonce;
    session_.unlock.offer.account = account;
    session_.unlock.viewer_account = kViewer;
    session_.unlock.deadline = clock_.now + 120s;
  }
  void Pass() { SyncSessionUnlock(*window_, view_, session_, store_, clock_, inputs_); }
  int32_t State() {
    std::lock_guard lock(session_.unlock_mutex);
    return session_.unlock.state;
  }
  // Passes until the lookup has been taken.
  bool LookupDone() {
    return testing::WaitUntil(5s, [&] {
      Pass();
      return State() != kUnlockLookingUp;
    });
  }
  void Answer(int32_t state, const std::string& typed = "") {
    std::lock_guard lock(session_.unlock_mutex);
    session_.unlock.state = state;
    if (!typed.empty()) session_.unlock.password = std::make_shared<std::string>(typed);
  }

  testing::MemorySecretBackend secrets_;
  ui::MemoryBackendFactory factory_;
  std::shared_ptr<ui::StreamWindow> window_;
  UnlockViewState view_;
  testing::FakeControllerSession session_{nullptr};
  std::shared_ptr<CountingStore> store_ = std::make_shared<CountingStore>();
  FixedClock clock_;
  UnlockPassInputs inputs_;
  std::vector<std::string> submitted_;
};

TEST(UnlockAccountNameTest, LinuxShowsTheUserAfterTheHostPart) {
  EXPECT_EQ(UnlockAccountName("linux:studio:anna", true), "anna");
  EXPECT_EQ(UnlockAccountName("linux:studio", true), "linux:studio");
  EXPECT_EQ(UnlockAccountName("linux:", true), "linux:");
  EXPECT_EQ(UnlockAccountName("DESKTOP\\anna", false), "DESKTOP\\anna");
}

// The tasks go to the runner given; one that never runs (its worker
// stopped) reads as nothing saved, and a save that never ran as a failure.
TEST_F(SessionUnlockTest, TasksRunWhereTheyAreHandedAndOneThatNeverRanIsNoResult) {
  std::vector<std::function<void()>> handed;
  inputs_.run_task = [&](std::function<void()> task) { handed.push_back(std::move(task)); };
  Offer("n1", "linux:studio:anna");
  Pass();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(State(), kUnlockLookingUp);
  handed.clear();  // dropped unrun
  Pass();
  EXPECT_EQ(State(), kUnlockReadyToSubmit);
  EXPECT_TRUE(window_->get_unlock_prompt_visible());
  EXPECT_TRUE(submitted_.empty());

  // The user types a password the host accepts; its save is dropped as well.
  {
    std::lock_guard lock(session_.unlock_mutex);
    session_.unlock.saved_password = std::make_shared<unlock::SavedPassword>();
  }
  Answer(kUnlockAccepted, "typed");
  Pass();
  ASSERT_EQ(handed.size(), 1u);
  handed.clear();
  Pass();
  EXPECT_EQ(window_->get_unlock_status_text(), LookupTranslation(kUnlockStoreFailed, inputs_.language));
}

TEST_F(SessionUnlockTest, ConfirmedSavedPasswordIsSubmittedWithoutAPrompt) {
  // A password the host accepted before is kept under the viewer account.
  {
    unlock::SavedPassword seed;
    seed.history_account = kHistory;
    seed.viewer_account = kViewer;
    const std::vector<uint8_t> pw = {'s', 'e', 'c', 'r', 'e', 't'};
    ASSERT_TRUE(unlock::UpdateSavedPassword(seed, true, &pw));
  }
  Offer("n1", "DESKTOP\\anna");
  Pass();
  EXPECT_EQ(State(), kUnlockLookingUp);
  ASSERT_TRUE(LookupDone());
  EXPECT_EQ(submitted_, std::vector<std::string>{"secret"});
  EXPECT_FALSE(window_->get_unlock_prompt_visible());
  // The host accepts: the confirmed password needs no store write beyond the check.
  Answer(kUnlockAccepted);
  Pass();
  EXPECT_EQ(State(), kUnlockEnded);
  ASSERT_TRUE(testing::WaitUntil(5s, [&] { return store_->updates == 1; }));
}

TEST_F(SessionUnlockTest, UnconfirmedPasswordShowsThePromptAndAcceptanceConfirmsIt) {
  const std::string pw = "typed-before";
  ASSERT_TRUE(unlock::StoreSavedPassword(kHistory, std::span(reinterpret_cast<const uint8_t*>(pw.data()), pw.size())));
  Offer("n1", "linux:studio:anna");
  ASSERT_TRUE(LookupDone());
  EXPECT_TRUE(submitted_.empty());
  EXPECT_TRUE(window_->get_unlock_prompt_visible());
  EXPECT_EQ(window_->get_unlock_account_name(), "anna");
  EXPECT_EQ(window_->get_unlock_title(), LookupTranslation("远端 Linux 已锁屏", 1));
  EXPECT_EQ(window_->get_unlock_button_text(), LookupTranslation("解锁", 1));

  // The user typed a new password; the host accepted it: stored for next time.
  Answer(kUnlockAccepted, "new-one");
  Pass();
  EXPECT_FALSE(window_->get_unlock_prompt_visible());
  ASSERT_TRUE(testing::WaitUntil(5s, [&] {
    Pass();
    return !view_.save.valid();
  }));
  auto record = unlock::LoadSavedPassword(kHistory, kViewer);
  EXPECT_EQ(std::string(record->password.begin(), record->password.end()), "new-one");
  EXPECT_FALSE(record->direct);
  EXPECT_EQ(window_->get_unlock_status_text(), "");
}

TEST_F(SessionUnlockTest, RefusalShowsThePlatformTextAndStoreFailureItsOwn) {
  Offer("n1", "linux:studio:anna");
  ASSERT_TRUE(LookupDone());
  EXPECT_TRUE(window_->get_unlock_prompt_visible());
  EXPECT_EQ(window_->get_unlock_account_name(), "");  // nothing saved
  store_->fail_updates = true;
  // The save runs when the test lets it: the refusal shows until then.
  std::vector<std::function<void()>> saves;
  inputs_.run_task = [&](std::function<void()> task) { saves.push_back(std::move(task)); };
  Answer(kUnlockRejected, "wrong");
  Pass();
  EXPECT_EQ(window_->get_unlock_status_text(), LookupTranslation(kUnlockRefusedLinux, 1));
  ASSERT_EQ(saves.size(), 1u);
  saves.front()();
  Pass();
  EXPECT_EQ(window_->get_unlock_status_text(), LookupTranslation(kUnlockStoreFailed, 1));
  {
    std::lock_guard lock(session_.unlock_mutex);
    EXPECT_EQ(session_.unlock.password, nullptr);
  }
}

TEST_F(SessionUnlockTest, ALookupForAnOlderOfferIsDiscarded) {
  Offer("n1", "DESKTOP\\anna");
  Pass();
  ASSERT_TRUE(view_.lookup.valid());
  Offer("n2", "DESKTOP\\anna");
  {
    std::lock_guard lock(session_.unlock_mutex);
    session_.unlock.state = kUnlockLookingUp;  // the new offer's lookup is on its way
  }
  view_.lookup.wait();
  Pass();
  EXPECT_EQ(State(), kUnlockLookingUp);
  EXPECT_FALSE(window_->get_unlock_prompt_visible());
}

TEST_F(SessionUnlockTest, DeadlineOrIneligibilityEndsThePromptSilently) {
  Offer("n1", "DESKTOP\\anna");
  ASSERT_TRUE(LookupDone());
  ASSERT_TRUE(window_->get_unlock_prompt_visible());
  clock_.now += 121s;
  Pass();
  EXPECT_EQ(State(), kUnlockEnded);
  EXPECT_FALSE(window_->get_unlock_prompt_visible());
  EXPECT_EQ(window_->get_unlock_status_text(), "");

  Offer("n2", "DESKTOP\\anna");
  session_.window_ready = false;  // view-only, say
  Pass();
  EXPECT_EQ(State(), kUnlockEnded);
  EXPECT_FALSE(view_.lookup.valid());
}

}  // namespace
}  // namespace brennvale
