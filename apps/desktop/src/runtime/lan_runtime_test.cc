// The runtime's LAN service (start, reconcile, tick, quit drain), its dial
// with host-key pinning and the early data queue of LAN session handlers,
// with a stand-in for the session manager; no network.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/gui_runtime.h"
#include "runtime/testing/recording_services.h"
#include "shell/testing/temp_dir.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;

// What the runtime did to the stand-in managers it made.
struct LanRecord {
  int made = 0;
  int destroyed = 0;
  int polls = 0;
  int shutdowns = 0;
  std::filesystem::path directory;
  std::string host_name;
  std::string throw_text;  // the next construction throws it
  bool pending = false;
  lan::SessionManager::Callbacks callbacks;
  std::vector<std::string> dials;  // "plain <fp>" or "accepted <fp>"
  std::vector<std::shared_ptr<lan::Session>> sessions;
  std::map<std::string, uint32_t> retry_after;  // by endpoint text
  // The manager's listeners, its listener errors by address and the
  // notices not yet taken.
  std::map<std::string, uint32_t> listener_ports;
  std::map<std::string, std::string> listener_errors;
  std::vector<lan::SessionManager::ListenerNotice> notices;
  // What the listener settings were told, and the error the next one throws.
  std::vector<std::string> listen_changes;
  std::string listen_throw;
  int refreshes = 0;
  // The sessions told "bye" ("<key> '<reason>'"); the manager closes each
  // at once unless told not to.
  std::vector<std::string> byes;
  bool bye_closes = true;
  bool host_sessions = false;
  std::vector<lan::DiscoveredDevice> discovered;  // what discovery hears
  // The access passwords set, whether a set starts a derivation, whether
  // one runs, the retries asked for, what the next set throws and the
  // password a finished derivation shows.
  std::vector<std::string> passwords;
  bool derives = true;
  bool deriving = false;
  int retries = 0;
  std::string password_throw;
  std::string display_password;
};

class FakeLanService : public runtime::LanService {
 public:
  explicit FakeLanService(LanRecord& record) : record_(record) {}
  ~FakeLanService() override { ++record_.destroyed; }
  void Poll() override { ++record_.polls; }
  void BeginShutdown() override { ++record_.shutdowns; }
  bool HasPendingWork() const override { return record_.pending; }
  void SetHostName(std::string name) override { record_.host_name = std::move(name); }
  std::string TakeDisplayPassword() override { return std::exchange(record_.display_password, ""); }
  std::string DescribeState() const override { return "fake"; }
  std::shared_ptr<lan::Session> Dial(const std::string& target, int64_t port, std::string password,
                                     const std::string& expected, bool required) override {
    record_.dials.push_back("plain " + expected);
    return Made(target, port, "");
  }
  std::shared_ptr<lan::Session> DialWithAcceptedHostKey(const std::string& target, int64_t port, std::string password,
                                                        const std::string& accepted) override {
    record_.dials.push_back("accepted " + accepted);
    return Made(target, port, accepted);
  }
  uint32_t DialRetryAfter(const std::string& target, int64_t port) const override {
    const auto it = record_.retry_after.find(target);
    return it == record_.retry_after.end() ? 0 : it->second;
  }
  std::map<std::string, uint32_t> ListenerPorts() const override { return record_.listener_ports; }
  std::string ListenerError(const std::string& address) const override {
    const auto it = record_.listener_errors.find(address);
    return it == record_.listener_errors.end() ? std::string() : it->second;
  }
  void SetListenInterface(const std::string& address) override {
    if (!record_.listen_throw.empty()) throw std::runtime_error(std::exchange(record_.listen_throw, ""));
    record_.listen_changes.push_back("interface " + address);
  }
  void SetPort(const std::string& address, uint32_t port) override {
    if (!record_.listen_throw.empty()) throw std::runtime_error(std::exchange(record_.listen_throw, ""));
    record_.listen_changes.push_back("port " + address + " " + std::to_string(port));
  }
  uint32_t PortFor(const std::string& address) const override { return 52999; }
  void SendBye(const std::shared_ptr<lan::Session>& session, const std::string& reason) override {
    record_.byes.push_back(session->key + " '" + reason + "'");
    if (!record_.bye_closes) {  // a session the manager does not hold
      session->failed.store(true);
      return;
    }
    if (session->closed.exchange(true)) return;
    record_.callbacks.on_closed(session);
  }
  bool HasHostSessions() const override { return record_.host_sessions; }
  std::vector<lan::DiscoveredDevice> DiscoveredDevices() const override { return record_.discovered; }
  void RefreshListeners() override { ++record_.refreshes; }
  void SetPassword(std::string password) override {
    if (!record_.password_throw.empty()) throw std::runtime_error(std::exchange(record_.password_throw, ""));
    record_.passwords.push_back(std::move(password));
    if (record_.derives) record_.deriving = true;
  }
  bool PasswordDerivationRunning() const override { return record_.deriving; }
  void RetryPassword() override {
    ++record_.retries;
    record_.deriving = true;
  }
  std::optional<lan::SessionManager::ListenerNotice> TakeListenerNotice() override {
    if (record_.notices.empty()) return std::nullopt;
    lan::SessionManager::ListenerNotice notice = record_.notices.front();
    record_.notices.erase(record_.notices.begin());
    return notice;
  }

 private:
  std::shared_ptr<lan::Session> Made(const std::string& target, int64_t port, const std::string& pinned) {
    auto session = std::make_shared<lan::Session>();
    session->key = "lan/" + std::to_string(record_.sessions.size() + 1);
    session->dial_host = target;
    session->dial_port = static_cast<uint32_t>(port);
    session->pinned_fingerprint = pinned;
    session->local_peer_id = "local";
    session->remote_peer_id = "remote";
    record_.sessions.push_back(session);
    return session;
  }
  LanRecord& record_;
};

// Consumes every "control_data" frame and keeps it, in order.
class ControlRecorder : public testing::RecordingControllerTrust {
 public:
  bool HandleTrustMessage(const std::string& peer, const PeerEventHandler* handler, const char* data,
                          size_t size) override {
    std::lock_guard lock(mutex);
    frames.push_back(peer + " " + std::string(data, size));
    return true;
  }
  std::vector<std::string> Frames() {
    std::lock_guard lock(mutex);
    return frames;
  }
  std::mutex mutex;
  std::vector<std::string> frames;
};

class LanRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeServices services;
    services.devices = std::make_unique<testing::RecordingSessionDeviceManager>();
    auto trust = std::make_unique<ControlRecorder>();
    trust_ = trust.get();
    services.trust = std::move(trust);
    services.host_name = "unit-host";
    services.recent_store = store_;
    services.lan_service = [this](const std::filesystem::path& directory, lan::SessionManager::Callbacks callbacks)
        -> std::unique_ptr<runtime::LanService> {
      if (!record_.throw_text.empty()) throw std::runtime_error(std::exchange(record_.throw_text, ""));
      ++record_.made;
      record_.directory = directory;
      record_.callbacks = std::move(callbacks);
      return std::make_unique<FakeLanService>(record_);
    };
    runtime_ = std::make_unique<GuiRuntime>(std::move(services));
    auto config = std::make_unique<ConfigCenter>(dir_.Path() / "config.ini");
    config->Load();
    config_ = config.get();
    runtime_->SetConfig(std::move(config));
    runtime_->SetConfigDirectory(dir_.Path() / "config");
  }

  void TearDown() override { runtime_.reset(); }

  void EnableIpDirect(bool enable) { ASSERT_EQ(config_->SetIpDirect(enable, false), 0); }

  std::shared_ptr<lan::Session> HostSession() {
    auto session = std::make_shared<lan::Session>();
    session->key = "lan/host";
    session->is_host = true;
    session->local_peer_id = "local";
    session->remote_peer_id = "controller";
    return session;
  }

  std::shared_ptr<PeerEventHandler> LanHandler(const std::shared_ptr<lan::Session>& session) {
    auto handler = std::make_shared<PeerEventHandler>(runtime_.get(), nullptr);
    handler->is_lan = true;
    handler->lan_session = session;
    return handler;
  }

  static bool Queue(PeerEventHandler& handler, const std::string& bytes, const std::string& label = "control_data") {
    return handler.QueueEarlyLanData(bytes.data(), bytes.size(), label.data(), label.size());
  }

  static void Deliver(PeerEventHandler& handler, const std::string& bytes, const std::string& sender = "anyone") {
    const std::string label = "control_data";
    OnReceiveDataBuffer(bytes.data(), bytes.size(), sender.data(), sender.size(), label.data(), label.size(),
                        &handler);
  }

  testing::TempDir dir_{"bv-lan-runtime"};
  std::shared_ptr<runtime::Thumbnail> store_;  // set before SetUp to remember sessions
  LanRecord record_;
  ControlRecorder* trust_ = nullptr;
  ConfigCenter* config_ = nullptr;
  std::unique_ptr<GuiRuntime> runtime_;
};

// ---------------------------------------------------------------- service

// A LAN session's connection status reaches its manager through the
// handler's gate: once the gate is closed for teardown nothing more does.
TEST_F(LanRuntimeTest, ALanConnectionStatusPassesOnlyAnOpenGate) {
  const std::string id = "controller";
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed gate" : "open gate");
    std::shared_ptr<lan::Session> session = HostSession();
    std::shared_ptr<PeerEventHandler> handler = LanHandler(session);
    if (closed) handler->gate.Close();
    OnConnectionStatus(static_cast<SorvaneConnectionStatus>(1), id.data(), id.size(), handler.get());
    OnConnectionStatus(static_cast<SorvaneConnectionStatus>(4), id.data(), id.size(), handler.get());
    EXPECT_EQ(session->connected_notice.load(), !closed);
    EXPECT_EQ(session->failed.load(), !closed);
  }
}

TEST_F(LanRuntimeTest, StartsOnlyWhileIpDirectIsEnabled) {
  runtime_->InitializeLan();
  EXPECT_EQ(record_.made, 0);
  EXPECT_FALSE(runtime_->IsLanReady());

  EnableIpDirect(true);
  runtime_->ReconcileLanService();
  ASSERT_EQ(record_.made, 1);
  EXPECT_TRUE(runtime_->IsLanReady());
  EXPECT_EQ(record_.directory, dir_.Path() / "config" / "lan");
  EXPECT_EQ(runtime_->LanDirectory(), dir_.Path() / "config" / "lan");
  EXPECT_EQ(record_.host_name, "unit-host");

  // Unchanged settings leave the manager alone.
  runtime_->ReconcileLanService();
  runtime_->TickLan();
  EXPECT_EQ(record_.made, 1);
  EXPECT_EQ(record_.shutdowns, 0);
  EXPECT_EQ(record_.polls, 1);
}

TEST_F(LanRuntimeTest, ListenerFailuresReachThePageOnlyWhileTheServiceRuns) {
  record_.listener_errors["::"] = "LanPortInUse";
  record_.notices.push_back({"::", 52888, "LanPortInUse"});
  EXPECT_EQ(runtime_->LanListenStatus(), "");
  EXPECT_FALSE(runtime_->TakeLanListenerNotice().has_value());

  EnableIpDirect(true);
  runtime_->ReconcileLanService();
  ASSERT_TRUE(runtime_->IsLanReady());
  // Listening on every interface, the failure is filed under "::".
  EXPECT_EQ(runtime_->LanListenStatus(), "LanPortInUse");
  const auto notice = runtime_->TakeLanListenerNotice();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->address, "::");
  EXPECT_EQ(notice->port, 52888u);
  EXPECT_EQ(notice->error, "LanPortInUse");
  EXPECT_FALSE(runtime_->TakeLanListenerNotice().has_value()) << "each notice is given once";

  // On chosen interfaces, the first of them whose listener failed.
  record_.listener_errors.clear();
  record_.listener_ports = {{"10.0.0.2", 52888}, {"192.168.1.4", 52890}};
  EXPECT_EQ(runtime_->LanListenStatus(), "");
  record_.listener_errors["192.168.1.4"] = "LanPortPermissionDenied";
  EXPECT_EQ(runtime_->LanListenStatus(), "LanPortPermissionDenied");
}

// The listener's address and port chosen on the home page reach the
// service, or come back with why not.
TEST_F(LanRuntimeTest, TheChosenListenAddressAndPortReachTheService) {
  EXPECT_EQ(runtime_->ChooseLanListenAddress("10.0.0.2", 52890).error, "Busy") << "no service yet";
  runtime_->RestartLanListener();
  EXPECT_EQ(record_.refreshes, 0);

  EnableIpDirect(true);
  runtime_->ReconcileLanService();
  ASSERT_TRUE(runtime_->IsLanReady());
  GuiRuntime::LanListenChange picked = runtime_->ChooseLanListenAddress("10.0.0.2", std::nullopt);
  EXPECT_EQ(picked.error, "");
  EXPECT_EQ(picked.port, 52999u) << "the port kept for it";
  GuiRuntime::LanListenChange moved = runtime_->ChooseLanListenAddress("10.0.0.2", 52890);
  EXPECT_EQ(moved.error, "");
  EXPECT_EQ(moved.port, 52890u);
  record_.listen_throw = "This port is in use";
  EXPECT_EQ(runtime_->ChooseLanListenAddress("10.0.0.2", 80).error, "This port is in use");
  EXPECT_EQ(record_.listen_changes,
            (std::vector<std::string>{"interface 10.0.0.2", "interface 10.0.0.2", "port 10.0.0.2 52890"}));
  runtime_->RestartLanListener();
  EXPECT_EQ(record_.refreshes, 1);
}

// The page waits on a new access password only while its derivation runs:
// the current password again starts none, and a derivation whose save
// fails ends the wait as one that succeeds, its reason the LAN error.
TEST_F(LanRuntimeTest, ThePasswordIsUpdatingOnlyWhileItsDerivationRuns) {
  EnableIpDirect(true);
  runtime_->ReconcileLanService();
  ASSERT_TRUE(runtime_->IsLanReady());
  const struct {
    const char* what;
    bool derives;
    std::string shown;  // what a derivation that succeeded shows
    std::string error;  // what one that failed reports
  } rows[] = {
      {"the current password again", false, "", ""},
      {"a new password", true, "Ab12cd", ""},
      {"a derivation whose save fails", true, "", "Cannot read LAN password storage key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    record_.derives = row.derives;
    ASSERT_TRUE(runtime_->SetLanPassword("Ab12cd"));
    EXPECT_EQ(runtime_->LanPasswordUpdating(), row.derives);
    runtime_->TickLan();
    EXPECT_EQ(runtime_->LanPasswordUpdating(), row.derives) << "while it runs";
    // The manager's poll ends the job and reports a failure.
    record_.deriving = false;
    record_.display_password = row.shown;
    if (!row.error.empty()) record_.callbacks.on_error(row.error);
    runtime_->TickLan();
    EXPECT_FALSE(runtime_->LanPasswordUpdating());
    EXPECT_EQ(runtime_->LanStatusText(), row.error);
    if (!row.shown.empty()) {
      EXPECT_EQ(runtime_->LanPassword(), row.shown);
    }
  }
  EXPECT_EQ(record_.passwords.size(), std::size(rows));
  // A refusal is the LAN error and starts nothing.
  record_.password_throw = "LAN password must contain exactly 6 ASCII letters or digits";
  EXPECT_FALSE(runtime_->SetLanPassword("Ab12cd"));
  EXPECT_EQ(runtime_->LanStatusText(), "LAN password must contain exactly 6 ASCII letters or digits");
  EXPECT_FALSE(runtime_->LanPasswordUpdating());
}

// A service still starting takes no password and no retry, and records no
// error for them; a ready one forgets its last error and derives again.
TEST_F(LanRuntimeTest, APasswordOrARetryReachesOnlyAReadyService) {
  EXPECT_FALSE(runtime_->SetLanPassword("Ab12cd"));
  runtime_->RetryLanPassword();
  EXPECT_EQ(runtime_->LanStatusText(), "");
  EXPECT_FALSE(runtime_->LanPasswordUpdating());

  EnableIpDirect(true);
  runtime_->ReconcileLanService();
  ASSERT_TRUE(runtime_->IsLanReady());
  EXPECT_TRUE(record_.passwords.empty());
  record_.callbacks.on_error("LAN password is not ready");
  runtime_->RetryLanPassword();
  EXPECT_EQ(record_.retries, 1);
  EXPECT_EQ(runtime_->LanStatusText(), "");
  EXPECT_TRUE(runtime_->LanPasswordUpdating());
  record_.deriving = false;
  runtime_->TickLan();
  EXPECT_FALSE(runtime_->LanPasswordUpdating());
}

TEST_F(LanRuntimeTest, TurningIpDirectOffRemovesTheManagerOnceIdle) {
  EnableIpDirect(true);
  runtime_->InitializeLan();
  record_.callbacks.on_error("Busy");
  EXPECT_EQ(runtime_->LanStatusText(), "Busy");

  record_.pending = true;
  EnableIpDirect(false);
  runtime_->ReconcileLanService();
  EXPECT_EQ(record_.shutdowns, 1);
  EXPECT_FALSE(runtime_->IsLanReady());
  EXPECT_EQ(runtime_->LanStatusText(), "");
  // Texts of a stopping manager are dropped.
  record_.callbacks.on_error("InvalidCredentials");
  EXPECT_EQ(runtime_->LanStatusText(), "");
  runtime_->ReconcileLanService();
  EXPECT_EQ(record_.shutdowns, 1);

  runtime_->TickLan();
  EXPECT_EQ(record_.destroyed, 0);
  record_.pending = false;
  runtime_->TickLan();
  EXPECT_EQ(record_.destroyed, 1);
  EXPECT_EQ(record_.made, 1);
  EXPECT_EQ(runtime_->LanServiceForTest(), nullptr);
}

// The home page lists what discovery hears only while dials can go out.
TEST_F(LanRuntimeTest, DiscoveredDevicesAreHandedOnOnlyWhileTheServiceIsReady) {
  lan::DiscoveredDevice nas;
  nas.device_id = "0123456789abcdef0123456789abcdef";
  nas.host_name = "nas";
  nas.platform = "linux";
  nas.address = "192.168.1.20";
  nas.port = 52888;
  nas.fingerprint = std::string(64, 'a');
  lan::DiscoveredDevice studio = nas;
  studio.device_id = "fedcba9876543210fedcba9876543210";
  studio.host_name = "studio";
  studio.address = "192.168.1.31";
  studio.port = 52890;
  studio.fingerprint.clear();
  record_.discovered = {nas, studio};
  const auto ids = [this] {
    std::vector<std::string> out;
    for (const lan::DiscoveredDevice& d : runtime_->LanDiscoveredDevices())
      out.push_back(d.device_id + " " + d.host_name + " " + d.address + ":" + std::to_string(d.port));
    return out;
  };
  EXPECT_TRUE(ids().empty()) << "no service yet";

  EnableIpDirect(true);
  runtime_->InitializeLan();
  ASSERT_TRUE(runtime_->IsLanReady());
  EXPECT_EQ(ids(), (std::vector<std::string>{"0123456789abcdef0123456789abcdef nas 192.168.1.20:52888",
                                             "fedcba9876543210fedcba9876543210 studio 192.168.1.31:52890"}));
  EXPECT_EQ(runtime_->LanDiscoveredDevices().front().fingerprint, std::string(64, 'a'));

  // Switched off, the manager drains its sessions but lists nothing more.
  record_.pending = true;
  EnableIpDirect(false);
  runtime_->ReconcileLanService();
  ASSERT_NE(runtime_->LanServiceForTest(), nullptr);
  EXPECT_TRUE(ids().empty());
  record_.pending = false;
  runtime_->TickLan();
  EXPECT_EQ(runtime_->LanServiceForTest(), nullptr);
  EXPECT_TRUE(ids().empty());
}

TEST_F(LanRuntimeTest, AnotherDirectoryReplacesTheManager) {
  EnableIpDirect(true);
  runtime_->InitializeLan();
  runtime_->SetConfigDirectory(dir_.Path() / "moved");
  runtime_->ReconcileLanService();
  EXPECT_EQ(record_.shutdowns, 1);
  runtime_->TickLan();
  EXPECT_EQ(record_.made, 2);
  EXPECT_EQ(record_.destroyed, 1);
  EXPECT_EQ(record_.directory, dir_.Path() / "moved" / "lan");
  EXPECT_TRUE(runtime_->IsLanReady());
}

TEST_F(LanRuntimeTest, AFailedStartKeepsItsTextAndIgnoresDials) {
  EnableIpDirect(true);
  record_.throw_text = "identity unreadable";
  runtime_->InitializeLan();
  EXPECT_EQ(runtime_->LanServiceForTest(), nullptr);
  EXPECT_FALSE(runtime_->IsLanReady());
  EXPECT_EQ(runtime_->LanStatusText(), "identity unreadable");
  runtime_->ConnectLan("192.0.2.7", 52888, "abc123", false, false);
  EXPECT_TRUE(record_.dials.empty());

  runtime_->ReconcileLanService();
  EXPECT_EQ(record_.made, 1);
  EXPECT_EQ(runtime_->LanStatusText(), "");
}

TEST_F(LanRuntimeTest, QuitDrainWaitsForTheLanManager) {
  EnableIpDirect(true);
  runtime_->InitializeLan();
  record_.pending = true;
  runtime_->BeginShutdown();
  runtime_->BeginShutdown();
  EXPECT_EQ(record_.shutdowns, 1);
  EXPECT_FALSE(runtime_->IsLanReady());
  EXPECT_THROW(record_.callbacks.prepare(HostSession()), std::runtime_error);

  EXPECT_FALSE(runtime_->ShutdownDrained());
  const int polls = record_.polls;
  EXPECT_FALSE(runtime_->ShutdownDrained());
  EXPECT_GT(record_.polls, polls);
  record_.pending = false;
  EXPECT_TRUE(runtime_->ShutdownDrained());
  // The manager stays until the runtime goes; no new one starts.
  runtime_->InitializeLan();
  EXPECT_EQ(record_.made, 1);
  runtime_.reset();
  EXPECT_EQ(record_.destroyed, 1);
}

TEST_F(LanRuntimeTest, QuitDrainGivesUpOnAStuckManagerAtTheDeadline) {
  EnableIpDirect(true);
  runtime_->InitializeLan();
  record_.pending = true;
  const auto started = std::chrono::steady_clock::now();
  runtime_->BeginShutdown();
  ASSERT_TRUE(brennvale::testing::WaitUntil(GuiRuntime::kShutdownDrainDeadline + 5s,
                                            [&] { return runtime_->ShutdownDrained(); }, 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, GuiRuntime::kShutdownDrainDeadline);
}

// ---------------------------------------------------------------- dial and pinning

TEST_F(LanRuntimeTest, AHostKeyIsPinnedOnlyAfterTheAcceptedDialConnects) {
  EnableIpDirect(true);
  runtime_->InitializeLan();
  const std::string fingerprint(64, 'a');

  // First contact: no fingerprint, so no password goes out.
  runtime_->ConnectLan("192.0.2.7", 52888, "abc123", false, false);
  ASSERT_EQ(record_.dials, (std::vector<std::string>{"plain "}));
  ASSERT_EQ(runtime_->LanDial(), record_.sessions.back());
  ASSERT_NE(runtime_->FindRemoteSession("lan/1"), nullptr);

  // One dial at a time.
  runtime_->AcceptLanHostKey(fingerprint);
  runtime_->ConnectLan("192.0.2.7", 52888, "abc123", false, false);
  EXPECT_EQ(record_.dials.size(), 1u);
  record_.sessions.back()->closed = true;

  // The accepted dial closes before it connects: nothing is pinned.
  runtime_->ConnectLan("192.0.2.7", 52888, "abc123", false, false);
  ASSERT_EQ(record_.dials.back(), "accepted " + fingerprint);
  record_.sessions.back()->closed = true;
  record_.callbacks.on_closed(record_.sessions.back());
  runtime_->AcceptLanHostKey("");
  runtime_->ConnectLan("192.0.2.7", 52888, "abc123", false, false);
  ASSERT_EQ(record_.dials.back(), "plain ");
  record_.sessions.back()->closed = true;

  // Accepted and connected: later dials to the host use the pin.
  runtime_->AcceptLanHostKey(fingerprint);
  runtime_->ConnectLan("192.0.2.7", 52888, "abc123", false, false);
  record_.sessions.back()->active = true;
  record_.callbacks.on_connected(record_.sessions.back());
  record_.sessions.back()->closed = true;
  runtime_->ConnectLan("192.0.2.7", 52888, "abc123", false, false);
  EXPECT_EQ(record_.dials.back(), "accepted " + fingerprint);
  record_.sessions.back()->closed = true;
  runtime_->ConnectLan("192.0.2.8", 52888, "abc123", false, false);
  EXPECT_EQ(record_.dials.back(), "plain ");
}

// Record keys by endpoint and their history generations.
class GenerationStore : public runtime::Thumbnail {
 public:
  std::string LanRecordKey(const std::string& address, int32_t port) override {
    return "lan-" + address + ":" + std::to_string(port);
  }
  int64_t HistoryGeneration(const std::string& key) override { return generations[key]; }
  int64_t AdvanceHistoryGenerationIfCurrent(const std::string& key, int64_t generation) override {
    int64_t& current = generations[key];
    return current == generation ? ++current : generation;
  }
  std::map<std::string, int64_t> generations;
};

class LanHistoryTest : public LanRuntimeTest {
 protected:
  void SetUp() override {
    store_ = generations_;
    LanRuntimeTest::SetUp();
  }
  std::shared_ptr<GenerationStore> generations_ = std::make_shared<GenerationStore>();
};

// A host dialled by its name takes a new record generation when it
// connects, so a save pending from an earlier connection is dropped; a host
// dialled by its address keeps its generation.
TEST_F(LanHistoryTest, AHostDialledByNameTakesANewRecordGenerationWhenItConnects) {
  EnableIpDirect(true);
  runtime_->InitializeLan();
  const struct {
    const char* host;
    int64_t after;
  } rows[] = {{"nas.local", 1}, {"192.0.2.7", 0}, {"nas.local", 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    runtime_->ConnectLan(row.host, 52888, "abc123", false, false);
    const std::shared_ptr<lan::Session> session = record_.sessions.back();
    const auto remote = runtime_->FindRemoteSession(session->key);
    ASSERT_NE(remote, nullptr);
    session->active = true;
    record_.callbacks.on_connected(session);
    EXPECT_EQ(remote->history_generation, row.after);
    EXPECT_EQ(generations_->generations["lan-" + std::string(row.host) + ":52888"], row.after);
    session->closed = true;
    record_.callbacks.on_closed(session);
  }
}

// ---------------------------------------------------------------- early data

TEST_F(LanRuntimeTest, TheBackOffIsAskedForByTheEndpointsText) {
  EXPECT_EQ(runtime_->LanRetryAfter("192.0.2.7", 52888), 0u) << "no LAN service";
  EnableIpDirect(true);
  runtime_->InitializeLan();
  record_.retry_after = {{"192.0.2.7:52888", 30}, {"[fd00::7]:4000", 12}};
  EXPECT_EQ(runtime_->LanRetryAfter("192.0.2.7", 52888), 30u);
  EXPECT_EQ(runtime_->LanRetryAfter("fd00::7", 4000), 12u);
  EXPECT_EQ(runtime_->LanRetryAfter("192.0.2.7", 52889), 0u);
  EXPECT_EQ(runtime_->LanRetryAfter("192.0.2.7", 0), 0u) << "no such port";
}

// Records as the store lists them, and passwords kept under a record key
// for one host identity.
class LanRecordStore : public runtime::Thumbnail {
 public:
  bool LoadRecords(std::vector<runtime::RecentRecord>& out) override {
    out = records;
    return true;
  }
  std::string RememberedLanPassword(const std::string& key, const std::string& fingerprint) override {
    const auto it = kept.find(key + "/" + fingerprint);
    return it == kept.end() ? std::string() : it->second;
  }
  std::vector<runtime::RecentRecord> records;
  std::map<std::string, std::string> kept;
};

TEST(LanRememberedPasswordTest, TheFirstRecordOfTheEndpointGivesItsPasswordWithItsHostIdentity) {
  auto store = std::make_shared<LanRecordStore>();
  const std::string lan_key = "lan-" + std::string(64, '1'), fingerprint(64, 'f');
  runtime::RecentRecord incoming;  // a controller of this host: no endpoint
  incoming.remote_id = "in-lan-1";
  incoming.is_lan = true;
  runtime::RecentRecord by_id;  // a device ID record that happens to carry the address
  by_id.remote_id = "123456789";
  by_id.address = "10.0.0.9";
  runtime::RecentRecord lan;
  lan.remote_id = lan_key;
  lan.address = "10.0.0.8";
  lan.port = 52888;
  lan.spki_sha256 = fingerprint;
  store->records = {incoming, by_id, lan};
  store->kept[lan_key + "/" + fingerprint] = "abc123";
  RuntimeServices services;
  services.devices = std::make_unique<testing::RecordingSessionDeviceManager>();
  services.recent_store = store;
  GuiRuntime runtime(std::move(services));

  const std::optional<runtime::RememberedLanPassword> kept = runtime.RememberedLanPassword("10.0.0.8", 52888);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->password, "abc123");
  EXPECT_EQ(kept->fingerprint, fingerprint);
  EXPECT_FALSE(runtime.RememberedLanPassword("10.0.0.8", 52889)) << "another port";
  EXPECT_FALSE(runtime.RememberedLanPassword("10.0.0.9", 52888)) << "the first match is not a LAN record";
  store->kept.clear();
  EXPECT_FALSE(runtime.RememberedLanPassword("10.0.0.8", 52888)) << "nothing kept";
}

TEST_F(LanRuntimeTest, EarlyDataLimits) {
  struct Row {
    const char* name;
    std::vector<size_t> held;  // sizes accepted first
    size_t next;
    bool failed;  // the next one is refused and marks the session
  };
  const std::vector<Row> rows = {
      {"largest buffer", {}, 8192, false},
      {"buffer too large", {}, 8193, true},
      {"sixteenth buffer", std::vector<size_t>(15, 1), 1, false},
      {"seventeenth buffer", std::vector<size_t>(16, 0), 0, true},
      {"bytes full", std::vector<size_t>(8, 8192), 1, true},
      {"empty buffer on full bytes", std::vector<size_t>(8, 8192), 0, false},
  };
  for (const Row& row : rows) {
    auto session = HostSession();
    auto handler = LanHandler(session);
    for (size_t size : row.held) ASSERT_TRUE(Queue(*handler, std::string(size, 'x'))) << row.name;
    ASSERT_FALSE(session->failed.load()) << row.name;
    EXPECT_TRUE(Queue(*handler, std::string(row.next, 'y'))) << row.name;
    EXPECT_EQ(session->failed.load(), row.failed) << row.name;
    std::lock_guard lock(handler->early_data_mutex);
    EXPECT_EQ(handler->early_data.size(), row.held.size() + (row.failed ? 0 : 1)) << row.name;
    EXPECT_LE(handler->early_data_bytes, PeerEventHandler::kMaxEarlyLanBytes) << row.name;
  }
}

TEST_F(LanRuntimeTest, EarlyDataByState) {
  auto session = HostSession();
  auto handler = LanHandler(session);
  // Other streams before the connection are dropped without failing it.
  EXPECT_TRUE(Queue(*handler, "x", "clipboard"));
  EXPECT_FALSE(session->failed.load());
  session->active = true;
  EXPECT_FALSE(Queue(*handler, "x", "clipboard"));
  EXPECT_FALSE(Queue(*handler, "x"));
  session->closed = true;
  EXPECT_TRUE(Queue(*handler, "x"));

  auto cloud = std::make_shared<PeerEventHandler>(runtime_.get(), nullptr);
  EXPECT_FALSE(Queue(*cloud, "x"));

  auto gone = LanHandler(HostSession());
  EXPECT_TRUE(Queue(*gone, "x"));
}

TEST_F(LanRuntimeTest, EarlyDataIsReplayedInOrderOnceConnected) {
  auto session = HostSession();
  auto handler = LanHandler(session);
  Deliver(*handler, "first", "x");
  Deliver(*handler, "second", "y");
  EXPECT_TRUE(trust_->Frames().empty());

  session->active = true;
  handler->ReplayEarlyLanData();
  EXPECT_EQ(trust_->Frames(), (std::vector<std::string>{"lan/host first", "lan/host second"}));
  // Live frames pass at once; a second replay has nothing.
  Deliver(*handler, "third");
  handler->ReplayEarlyLanData();
  EXPECT_EQ(trust_->Frames().size(), 3u);
}

TEST_F(LanRuntimeTest, EarlyDataOfAClosedSessionIsDiscarded) {
  auto session = HostSession();
  auto handler = LanHandler(session);
  Deliver(*handler, "held");
  session->active = true;
  session->closed = true;
  handler->ReplayEarlyLanData();
  session->closed = false;
  handler->ReplayEarlyLanData();
  // Positive control: a live frame still arrives.
  Deliver(*handler, "live");
  EXPECT_EQ(trust_->Frames(), (std::vector<std::string>{"lan/host live"}));
}

TEST_F(LanRuntimeTest, SessionCallbacksReplayOnConnectAndCloseTheHandler) {
  EnableIpDirect(true);
  runtime_->InitializeLan();
  auto session = HostSession();
  record_.callbacks.prepare(session);
  std::shared_ptr<PeerEventHandler> handler = runtime_->LanHandlerForTest(session);
  ASSERT_NE(handler, nullptr);
  EXPECT_TRUE(handler->is_lan);
  Deliver(*handler, "early");
  session->active = true;
  record_.callbacks.on_connected(session);
  EXPECT_EQ(trust_->Frames(), (std::vector<std::string>{"lan/host early"}));
  EXPECT_EQ(runtime_->FindPeerHandler("lan/host"), handler) << "a LAN controller is found by its own handler";
  EXPECT_EQ(runtime_->FindPeerHandler("lan/other"), nullptr);

  session->active = false;
  session->closed = true;
  record_.callbacks.on_closed(session);
  EXPECT_EQ(runtime_->LanHandlerForTest(session), nullptr);
  EXPECT_FALSE(handler->gate.Enter());
  EXPECT_EQ(runtime_->FindPeerHandler("lan/host"), nullptr);
}

// A hosted session that closes before its peer was made reports no end of
// a controller that never connected; one whose peer was made does. Either
// way its handler's gate closes.
TEST_F(LanRuntimeTest, OnlyAHostedSessionWhosePeerWasMadeReportsItsEnd) {
  EnableIpDirect(true);
  runtime_->InitializeLan();
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "peer made" : "peer never made");
    auto session = HostSession();
    record_.callbacks.prepare(session);
    std::shared_ptr<PeerEventHandler> handler = runtime_->LanHandlerForTest(session);
    ASSERT_NE(handler, nullptr);
    if (prepared) record_.callbacks.on_prepared(session);
    const size_t before = trust_->log.Count("forget lan/host");
    session->closed = true;
    record_.callbacks.on_closed(session);
    EXPECT_EQ(trust_->log.Count("forget lan/host") - before, prepared ? 1u : 0u);
    EXPECT_FALSE(handler->gate.Enter());
  }
}

TEST_F(LanRuntimeTest, ControllingSessionGetsItsRemoteSessionLinkedAndClosed) {
  EnableIpDirect(true);
  runtime_->InitializeLan();
  // A session the runtime did not dial is refused.
  auto stray = std::make_shared<lan::Session>();
  stray->key = "lan/stray";
  EXPECT_THROW(record_.callbacks.prepare(stray), std::runtime_error);

  runtime_->ConnectLan("192.0.2.7", 52888, "abc123", true, false);
  ASSERT_EQ(record_.sessions.size(), 1u);
  std::shared_ptr<lan::Session> session = record_.sessions.back();
  std::shared_ptr<GuiRuntime::RemoteSession> remote = runtime_->FindRemoteSession(session->key);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->password, "abc123");
  EXPECT_EQ(remote->lan_session, session);
  EXPECT_EQ(remote->status.load(), 0);

  ASSERT_TRUE(record_.callbacks.prepare(session));
  EXPECT_EQ(remote->device_key, R"(["lan","remote"])");
  EXPECT_EQ(remote->user_id, "local");
  ASSERT_NE(remote->handler, nullptr);
  EXPECT_TRUE(remote->handler->is_lan);
  EXPECT_EQ(remote->handler->lan_session.lock(), session);

  // The manager owns the peer: closing the session must not hand it to the
  // runtime's peer teardown.
  auto* fake_peer = reinterpret_cast<SorvanePeer*>(0x1);
  session->peer = fake_peer;
  record_.callbacks.on_prepared(session);
  EXPECT_EQ(remote->peer.load(), fake_peer);
  session->closed = true;
  record_.callbacks.on_closed(session);
  EXPECT_TRUE(remote->closing.load());
  EXPECT_EQ(remote->peer.load(), nullptr);
  EXPECT_EQ(runtime_->PendingPeerCloseCount(), 0u);
  EXPECT_FALSE(remote->handler->gate.Enter());
}

TEST_F(LanRuntimeTest, ACancelledDialIsClosedAndTheNextOneGoesOutAtOnce) {
  EnableIpDirect(true);
  runtime_->InitializeLan();
  runtime_->CancelLanDial();  // nothing to cancel
  EXPECT_EQ(runtime_->LanDial(), nullptr);

  runtime_->ConnectLan("192.0.2.7", 52888, "abc123", false, false);
  ASSERT_EQ(record_.sessions.size(), 1u);
  const std::shared_ptr<lan::Session> first = record_.sessions.back();
  const std::shared_ptr<GuiRuntime::RemoteSession> remote = runtime_->FindRemoteSession(first->key);
  ASSERT_NE(remote, nullptr);

  runtime_->CancelLanDial();
  EXPECT_EQ(runtime_->LanDial(), nullptr);
  // A clean end: the host is told "bye", and the session's close report
  // closes the remote session; nothing marks the session failed.
  EXPECT_EQ(record_.byes, (std::vector<std::string>{first->key + " ''"}));
  EXPECT_FALSE(first->failed.load());
  EXPECT_TRUE(remote->closing.load());
  EXPECT_TRUE(runtime_->LanStatusText().empty());

  runtime_->ConnectLan("192.0.2.8", 52888, "abc123", false, false);
  ASSERT_EQ(record_.sessions.size(), 2u);
  EXPECT_EQ(runtime_->LanDial(), record_.sessions.back());
  EXPECT_EQ(record_.sessions.back()->dial_host, "192.0.2.8");
  EXPECT_FALSE(record_.sessions.back()->failed.load());
}

// Closing a LAN session's window says "bye" to its host; the manager's
// close report runs the rest of the close. A session the manager no longer
// holds is failed instead, for its next poll to end.
TEST_F(LanRuntimeTest, ClosingALanSessionSaysByeAndClosesOnTheCloseReport) {
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "the manager takes the bye" : "the manager no longer holds the session");
    if (!taken) {  // a fresh runtime
      TearDown();
      record_.byes.clear();
      record_.sessions.clear();
      SetUp();
    }
    EnableIpDirect(true);
    runtime_->InitializeLan();
    runtime_->ConnectLan("192.0.2.7", 52888, "abc123", false, false);
    ASSERT_EQ(record_.sessions.size(), 1u);
    const std::shared_ptr<lan::Session> session = record_.sessions.back();
    const std::shared_ptr<GuiRuntime::RemoteSession> remote = runtime_->FindRemoteSession(session->key);
    ASSERT_NE(remote, nullptr);
    ASSERT_TRUE(record_.callbacks.prepare(session));
    session->peer = reinterpret_cast<SorvanePeer*>(0x1);
    record_.callbacks.on_prepared(session);

    record_.bye_closes = taken;
    runtime_->CloseRemoteSession(remote);
    EXPECT_EQ(record_.byes, (std::vector<std::string>{session->key + " ''"}));
    EXPECT_EQ(session->failed.load(), !taken);
    EXPECT_TRUE(remote->closing.load());
    EXPECT_EQ(remote->peer.load(), nullptr);
    EXPECT_EQ(runtime_->PendingPeerCloseCount(), 0u) << "the manager disposes of the peer";
    EXPECT_FALSE(remote->handler->gate.Enter());
    runtime_->CloseRemoteSession(remote);
    EXPECT_EQ(record_.byes.size(), 1u) << "a closed session is not told twice";
  }
}

// A LAN controller this host disconnects is told "bye"; its end as a
// controller follows from the session's close report.
TEST_F(LanRuntimeTest, DisconnectingALanControllerSaysByeToIt) {
  EnableIpDirect(true);
  runtime_->InitializeLan();
  const std::shared_ptr<lan::Session> session = HostSession();
  ASSERT_TRUE(record_.callbacks.prepare(session));
  record_.callbacks.on_prepared(session);
  session->active = true;
  record_.callbacks.on_connected(session);
  ASSERT_EQ(runtime_->ActiveControllers(), std::vector<std::string>{"lan/host"});

  runtime_->CloseServerController("lan/other");
  EXPECT_TRUE(record_.byes.empty()) << "no such session";
  runtime_->CloseServerController("lan/host");
  EXPECT_EQ(record_.byes, (std::vector<std::string>{"lan/host ''"}));
  EXPECT_FALSE(session->failed.load());
  EXPECT_TRUE(runtime_->ActiveControllers().empty());
  EXPECT_EQ(runtime_->LanHandlerForTest(session), nullptr);
  runtime_->CloseServerController("lan/host");
  EXPECT_EQ(record_.byes.size(), 1u) << "gone: nothing more to end";
}

// The runtime counts as busy while the LAN manager has work, and the idle
// display refresh waits while it hosts a LAN session.
TEST_F(LanRuntimeTest, LanWorkKeepsTheRuntimeBusyAndHostedSessionsHoldTheDisplayRefresh) {
  EXPECT_FALSE(runtime_->HasActiveSessions());
  EXPECT_FALSE(runtime_->LanSessionActive()) << "no LAN service";
  EnableIpDirect(true);
  runtime_->InitializeLan();
  const struct {
    bool pending;
    bool hosting;
  } rows[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.pending ? "pending" : "idle") + (row.hosting ? ", hosting" : ""));
    record_.pending = row.pending;
    record_.host_sessions = row.hosting;
    EXPECT_EQ(runtime_->HasActiveSessions(), row.pending);
    EXPECT_EQ(runtime_->LanSessionActive(), row.hosting);
  }
}

}  // namespace
}  // namespace brennvale
