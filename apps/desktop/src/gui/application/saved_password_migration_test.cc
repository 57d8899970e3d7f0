// The move of the recent connections' saved passwords into the credential
// store, on in-memory windows with a store and a migration that record what
// they are asked: the job starts once, when the main window first shows,
// with the accounts of the outgoing records that remember a password; the
// tick collects it without waiting and reloads the records only when
// passwords moved; neither a new state nor the end of the run waits for a
// job still running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "gui/application/gui_application.h"
#include "gui/application/testing/headless_home.h"
#include "gui/application/testing/recording_ui.h"
#include "gui/main_loop/testing/fake_main_loop.h"
#include "gui/stream/view/testing/stream_view_host.h"
#include "shell/testing/temp_dir.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records in memory; names each device's account after it and notes who
// asked, from whichever thread.
class AccountStore final : public runtime::Thumbnail {
 public:
  bool LoadRecords(std::vector<runtime::RecentRecord>& out) override {
    ++loads;
    out = records;
    return true;
  }
  std::string ConnectionAccount(const std::string& key) override {
    std::lock_guard lock(mutex);
    asked.push_back(key);
    return "Brennvale/Connection/" + key;
  }
  std::vector<runtime::RecentRecord> records;
  std::atomic<int> loads{0};
  std::mutex mutex;
  std::vector<std::string> asked;
};

runtime::RecentRecord Record(const std::string& id, bool remember, const std::string& controller = "") {
  runtime::RecentRecord r;
  r.remote_id = id;
  r.remember = remember;
  r.controller_id = controller;
  return r;
}

class SavedPasswordMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", temp_.Path().c_str(), 1);
    setenv("SDL_VIDEO_DRIVER", "dummy", 1);
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_STATE_HOME");
    store_->records = {Record("111111111", true), Record("222222222", false),
                       Record("incoming-1", true, "controller-history"), Record("444444444", true)};
    RuntimeServices services;
    services.recent_store = store_;
    auto loop = std::make_unique<testing::FakeMainLoop>();
    loop_ = loop.get();
    app_ = std::make_unique<GuiApplication>(nullptr, "BvMigration" + std::to_string(getpid()), ConfigCenter::Services{},
                                            std::move(loop), std::move(services));
    auto handlers = std::make_unique<testing::RecordingUiHandlers>(log_);
    handlers_ = handlers.get();
    app_->SetUiHandlers(std::move(handlers));
    app_->SetStreamViewPlatform(std::make_unique<app::testing::RecordingStreamViewPlatform>());
    app_->SetCacheDirectory(cache_);
  }

  // A migration that notes its inputs and answers with `moved()`.
  void RecordMigrations(std::function<bool()> moved) {
    app_->SetCredentialMigration([this, moved](const fs::path& directory, const std::vector<std::string>& accounts) {
      std::lock_guard lock(mutex_);
      calls_.push_back({directory, accounts});
      return moved();
    });
  }
  size_t Calls() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  // Ticks until the job has been collected.
  bool TickUntilCollected() {
    return testing::WaitUntil(20s, [&] {
      app_->Tick();
      return app_->ui_state()->migration_job_started && !app_->ui_state()->migration_job.valid();
    });
  }
  // Ticks until the records were loaded and nothing asks for another load.
  bool TickUntilSettled() {
    return testing::WaitUntil(20s, [&] {
      app_->Tick();
      return !app_->RecentReloadNeeded();
    });
  }

  struct Call {
    fs::path directory;
    std::vector<std::string> accounts;
  };
  testing::TempDir temp_{"bv-migration"};
  fs::path cache_ = temp_.Path() / ".cache" / "Tolvaren";
  std::shared_ptr<AccountStore> store_ = std::make_shared<AccountStore>();
  std::shared_ptr<testing::RecordingLog> log_ = std::make_shared<testing::RecordingLog>();
  testing::ScopedRecordingWindows windows_{log_};
  testing::FakeMainLoop* loop_ = nullptr;
  std::unique_ptr<GuiApplication> app_;
  testing::RecordingUiHandlers* handlers_ = nullptr;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// Nothing starts while the main window is hidden (a start into the status
// item); its first showing starts one job with the outgoing records that
// remember a password, in record order, and the cache directory.
TEST_F(SavedPasswordMigrationTest, TheJobStartsOnceTheMainWindowShowsWithTheRememberedOutgoingAccounts) {
  RecordMigrations([] { return false; });
  ASSERT_TRUE(app_->InitializeUi());
  ASSERT_TRUE(TickUntilSettled());
  for (int i = 0; i < 3; ++i) app_->Tick();
  EXPECT_FALSE(app_->ui_state()->migration_job_started);
  EXPECT_EQ(Calls(), 0u);

  app_->ShowMainWindow();
  ASSERT_TRUE(TickUntilCollected());
  ASSERT_EQ(Calls(), 1u);
  EXPECT_EQ(calls_[0].directory, cache_);
  EXPECT_EQ(calls_[0].accounts,
            (std::vector<std::string>{"Brennvale/Connection/111111111", "Brennvale/Connection/444444444"}));
  EXPECT_EQ(store_->asked, (std::vector<std::string>{"111111111", "444444444"}));
  for (int i = 0; i < 3; ++i) app_->Tick();
  EXPECT_EQ(Calls(), 1u) << "once per UI state";
}

// Only a job that moved passwords reloads the records (once) and starts the
// device list afresh; one that moved nothing or failed changes nothing.
TEST_F(SavedPasswordMigrationTest, OnlyMovedPasswordsReloadTheRecordsOnce) {
  const struct {
    const char* name;
    std::function<bool()> moved;
    int reloads;
  } rows[] = {
      {"moved", [] { return true; }, 1},
      {"nothing to move", [] { return false; }, 0},
      {"failed with an exception", []() -> bool { throw std::runtime_error("store gone"); }, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecordMigrations(row.moved);
    ASSERT_TRUE(app_->InitializeUi());
    app_->MarkRecentConnectionsChanged();
    ASSERT_TRUE(TickUntilSettled());
    app_->ui_state()->device_list_signature = "built";
    const int before = store_->loads.load();
    app_->ShowMainWindow();
    ASSERT_TRUE(TickUntilCollected());
    ASSERT_TRUE(TickUntilSettled());
    for (int i = 0; i < 3; ++i) app_->Tick();
    EXPECT_EQ(store_->loads.load() - before, row.reloads);
    EXPECT_EQ(app_->ui_state()->device_list_signature.empty(), row.reloads == 1);
  }
}

// The store's calls may block for long: a job still waiting on them holds
// up neither the UI state that replaces its own nor the end of the run,
// and keeps what it uses until it returns.
TEST_F(SavedPasswordMigrationTest, NeitherANewStateNorTheEndOfTheRunWaitsForARunningJob) {
  ASSERT_NO_FATAL_FAILURE(testing::UseHeadlessHome(temp_.Path()));
  struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> entered{0};
    std::atomic<int> returned{0};
  };
  auto gate = std::make_shared<Gate>();
  // Bounded, so that a wait for the job ends the test instead of hanging it.
  app_->SetCredentialMigration([gate](const fs::path&, const std::vector<std::string>&) {
    ++gate->entered;
    gate->opened.wait_for(15s);
    ++gate->returned;
    return false;
  });
  ASSERT_TRUE(app_->InitializeUi());
  app_->ShowMainWindow();
  app_->StartSavedPasswordMigration();
  ASSERT_TRUE(testing::WaitUntil(10s, [&] { return gate->entered.load() == 1; }));
  ASSERT_TRUE(app_->InitializeUi());
  EXPECT_FALSE(app_->ui_state()->migration_job_started) << "the new state starts afresh";
  EXPECT_EQ(gate->returned.load(), 0) << "the old state went without waiting";

  // The run's own state shows the main window, whose first tick starts a job.
  loop_->before_step = [&](int step) {
    if (step == 3) app_->RequestQuit();
  };
  ASSERT_EQ(app_->Run(false), 0);
  EXPECT_TRUE(testing::WaitUntil(10s, [&] { return gate->entered.load() == 2; }));
  EXPECT_EQ(gate->returned.load(), 0) << "the run ended while both jobs waited";
  gate->open.set_value();
  EXPECT_TRUE(testing::WaitUntil(10s, [&] { return gate->returned.load() == 2; }));
}

}  // namespace
}  // namespace brennvale
