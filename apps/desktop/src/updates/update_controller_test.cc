/*
 * Runs the controller against a local HTTPS server, a release key made for the run and a Python
 * script in the helper's place, so the hand-over happens with real processes and files. The
 * fixture builds an installation, a state folder and a parent for work folders in a temporary
 * directory, and signs envelopes for a random package body. Tests drive the controller by calling
 * WaitForHelper as the UI tick would, then check its state, its message and the files left on
 * disk. The helper deadline follows a clock the tests move by hand, while the waiting in
 * Eventually uses real time.
 */
#include "updates/update_controller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/testing/temp_dir.h"
#include "testing/test_pki.h"
#include "updates/maintenance_status.h"
#include "updates/testing/https_test_server.h"
#include "updates/testing/test_release_key.h"
#include "updates/update_envelope.h"
#include "updates/update_helper.h"

namespace brennvale::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using State = Controller::State;
using namespace std::chrono_literals;

// A missing file reads as an empty string, so comparing with expected text also proves that the
// file exists.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Evaluates the condition before looking at the clock, so it runs at least once; side effects in
// it, such as a controller refresh, are repeated every 5 ms.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Permission bits of the path itself, without following a link; 0 when it cannot be examined,
// which matches none of the modes expected here.
unsigned Mode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What a new file gets under the process's umask; read before any test
// starts a thread, since reading it means setting it.
const unsigned kDefaultMode = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022 this gives 0666 & ~0022 = 0644.
  return 0666u & ~static_cast<unsigned>(mask);
}();
unsigned DefaultMode() { return kDefaultMode; }

// Our stand-in for the update helper: it follows the work-folder protocol
// and does what its mode says. "install" checks the package against the
// request's envelope, holds the maintenance FIFO while it "installs" (when it
// may create one), reports success and restarts the application.
constexpr char kHelper[] = R"(#!/usr/bin/env python3
import hashlib, json, os, sys, time
MODE = "@MODE@"
assert sys.argv[1] == "--coordinate"
work = sys.argv[2]

def write(name, text):
    tmp = os.path.join(work, name + ".helper-tmp")
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, os.path.join(work, name))

def wait_for(names, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for n in names:
            if os.path.exists(os.path.join(work, n)):
                return n
        time.sleep(0.01)
    return None

request = json.load(open(os.path.join(work, "request.json")))
payload = json.loads(json.loads(request["envelope"])["payload"])
package = os.path.join(work, payload["filename"])
if MODE == "fail":
    write("result.json", json.dumps({"success": False, "error": "Disk full"}))
elif MODE == "fail-silently":
    write("result.json", json.dumps({"success": False}))
elif MODE == "garbled":
    write("result.json", "{not json")
elif MODE == "both":
    write("result.json", json.dumps({"success": False, "error": "Refused"}))
    write("ready", "")
elif MODE == "silent":
    if wait_for(["cancel"], 120):
        write("gave-up", "")
elif MODE == "install":
    digest = hashlib.sha256(open(package, "rb").read()).hexdigest()
    if digest != payload["sha256"]:
        write("result.json", json.dumps({"success": False, "error": "Bad package"}))
        sys.exit(0)
    write("ready", "")
    cue = wait_for(["commit", "cancel"])
    if cue != "commit":
        write("gave-up", "")
        sys.exit(0)
    application = request["application"]
    status = "/var/run/brennvale-update-" + hashlib.sha256(
        os.path.realpath(application).encode()).hexdigest() + ".active"
    held = None
    if os.geteuid() == 0 and os.path.isdir("/var/run"):
        os.mkfifo(status, 0o600)
        held = os.open(status, os.O_RDONLY | os.O_NONBLOCK)
        write("installing", "")
        wait_for(["install-may-finish"])
    if held is not None:
        os.close(held)
        os.unlink(status)
    write("installed", digest)
    write("result.json", json.dumps({"success": True}))
    os.execv(application, [application] + request["restart_arguments"])
)";

// Holds everything a controller needs outside the process. Handlers run on the server's threads
// and the controller's job on another, so the switches that tests flip during a transfer are
// atomic, while body_ is filled before the server starts and not changed afterwards.
class UpdateControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_.InstallAsTrustStore();
    // The fixed seed gives the same body, and so the same hash, in every run.
    std::mt19937 random(5);
    body_.resize(262144);
    for (char& c : body_) c = static_cast<char>(random());
    fs::create_directories(install_);
    fs::create_directories(state_);
    fs::create_directories(work_parent_);
    // The "application": restarting it leaves a mark beside it.
    std::ofstream(exe_) << "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/restarted\"\n";
    fs::permissions(exe_, fs::perms::owner_all);
    // The default script plays a complete installation; tests that need another behaviour
    // overwrite it before calling Start.
    SetHelper("install");

    // Registered before server_.Start(), and reads serve_ on each request, so a test can choose
    // the answer after SetUp.
    server_.server().Get("/" + filename(), [this](const httplib::Request&, httplib::Response& response) {
      if (serve_.load() == Serve::kMissing) {
        response.status = 404;
        return;
      }
      if (serve_.load() == Serve::kStall) {
        // One chunk, then nothing until the test ends.
        response.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
          // Sends 65536 of the 262144 bytes, a quarter of the package, so progress can rise above
          // zero before the transfer stalls.
          if (offset == 0) return sink.write(body_.data(), 65536);
          // The time limit keeps this server thread from waiting forever if release_ is never set.
          const auto deadline = std::chrono::steady_clock::now() + 60s;
          while (!release_.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
          // Returning false ends the response unfinished, so a stalled download never turns into a
          // complete one.
          return false;
        });
        return;
      }
      response.set_content(body_, "application/octet-stream");
    });
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    // Must come before Stop, which joins the serving thread: a handler still stalling would
    // otherwise hold it up for as long as 60 seconds.
    release_.store(true);
    server_.Stop();
  }

  // What the package handler does: serve the whole body, answer 404, or send one chunk and hang.
  enum class Serve { kPackage, kMissing, kStall };

  std::string filename() const { return ReleaseFileName("linux-amd64", "1.8.0"); }
  // Puts the script where the controller looks for the helper to copy. The 6 is the length of the
  // placeholder, which occurs once in the text. Owner permissions are set afterwards because a
  // newly written file is not executable.
  void SetHelper(const std::string& mode) {
    std::string text = kHelper;
    text.replace(text.find("@MODE@"), 6, mode);
    std::ofstream(HelperPath(exe_), std::ios::trunc) << text;
    fs::permissions(HelperPath(exe_), fs::perms::owner_all);
  }
  // Signs whatever it is given, so a wrong version or hash still carries a valid signature and
  // reaches the check under test. The file name and URL follow the version, but the size is that
  // of body_, and an empty `sha` means the body's true hash.
  std::string Envelope(const std::string& version = "1.8.0", std::string sha = "") {
    if (sha.empty()) sha = Sha256Hex(body_);
    const std::string name = ReleaseFileName("linux-amd64", version);
    const json payload = {{"schema", 1},      {"platform", "linux-amd64"}, {"version", version},
                          {"filename", name}, {"url", DownloadBaseUrl() + "/" + name}, {"sha256", sha},
                          {"size", body_.size()}};
    return testing::SignedEnvelope(key_, payload.dump());
  }
  // The default version 1.7.9 is just below the envelope's 1.8.0, so the update counts as newer.
  ControllerEnvironment Environment(const std::string& version = "1.7.9") {
    ControllerEnvironment env;
    env.executable = exe_;
    env.supported_installation = exe_;
    env.public_key = key_.PublicHex();
    env.current_version = version;
    // Sends the download to the local server, although the envelope's URL keeps the build's normal
    // base address.
    env.download.host = "localhost";
    env.download.port = server_.port();
    env.work_parent = work_parent_;
    // Only the controller's own deadline follows this clock; it stands still until a test advances
    // clock_s_, so a slow machine cannot cause a helper time-out.
    env.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock_s_.load())); };
    return env;
  }
  std::unique_ptr<Controller> Make(const std::string& version = "1.7.9") {
    return std::make_unique<Controller>(state_, Environment(version));
  }
  // Refreshes as the UI tick would until the state leaves `from`.
  bool Leave(Controller& controller, State from) {
    // One refresh can pass through several states, since WaitForHelper may collect the job and
    // judge the helper's answer in the same call. Callers must therefore check which state was
    // reached.
    return Eventually([&] {
      controller.WaitForHelper();
      return controller.state() != from;
    });
  }
  std::vector<fs::path> WorkDirs() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(work_parent_)) out.push_back(entry.path());
    // Directory iteration has no defined order; sorting makes the result comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Names(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  brennvale::testing::TestPki pki_;
  brennvale::testing::TempDir temp_{"bv-upd"};
  const fs::path install_ = temp_.Path() / "install";
  const fs::path exe_ = install_ / "brennvale";
  const fs::path state_ = temp_.Path() / "state";
  const fs::path work_parent_ = temp_.Path() / "work";
  // Needs pki_ and its certificate files first, so the declaration order matters. The members
  // below are destroyed before the server, which is why TearDown stops it while body_ and the
  // switches still exist.
  testing::HttpsTestServer server_{pki_.valid().cert_path, pki_.valid().key_path};
  testing::TestKey key_;
  std::string body_;
  std::atomic<Serve> serve_{Serve::kPackage};
  std::atomic<bool> release_{false};
  // Seconds on the controller's clock. Starting at 1000 puts the helper deadline at 1300 unless a
  // test moves it earlier.
  std::atomic<int64_t> clock_s_{1000};
};

// Follows one update across two controllers: the first hands it over and is destroyed, the second
// plays the restarted application at the new version. The block in the middle ends the first one's
// life before the second is made.
TEST_F(UpdateControllerTest, HandsOverInstallsRestartsAndConfirms) {
  const std::string envelope = Envelope();
  {
    auto controller = Make();
    EXPECT_EQ(controller->state(), State::Idle);
    ASSERT_TRUE(controller->CanInstall(envelope));
    controller->Start(envelope);
    EXPECT_EQ(controller->state(), State::Preparing);
    controller->Start(envelope);  // no second job
    bool committed = false;
    ASSERT_TRUE(Eventually([&] {
      // The refresh stands left of ||, so it runs on every pass, and the one true answer is
      // remembered even if later calls return false.
      committed = controller->WaitForHelper() || committed;
      // Stopping on Failed as well shows the controller's message at once instead of after the
      // 30-second limit.
      return controller->state() == State::Committed || controller->state() == State::Failed;
    })) << controller->message();
    ASSERT_EQ(controller->state(), State::Committed) << controller->message();
    EXPECT_TRUE(committed);
    EXPECT_FALSE(controller->WaitForHelper()) << "true only for the call that committed";
    EXPECT_EQ(controller->progress(), 100);
    EXPECT_TRUE(controller->message().empty());
    ASSERT_EQ(WorkDirs().size(), 1u) << "the second Start made no folder";
    const fs::path work = controller->work_dir();
    EXPECT_EQ(work, WorkDirs()[0]);
    EXPECT_EQ(Mode(work), 0700u);

    // What we handed over: our files only, with the default permissions.
    const json expected = {{"application", exe_.string()}, {"envelope", envelope}, {"restart_arguments", json::array()}};
    // Both sides can be compared as text because this JSON type keeps its object keys sorted.
    EXPECT_EQ(Slurp(work / "request.json"), expected.dump());
    EXPECT_EQ(Slurp(work / "commit"), "install\n");
    EXPECT_EQ(Slurp(state_ / "last-update"), work.string());
    for (const char* name : {"request.json", "commit"}) EXPECT_EQ(Mode(work / name), DefaultMode()) << name;
    EXPECT_EQ(Mode(state_ / "last-update"), DefaultMode());
    EXPECT_EQ(Mode(work / kHelperName), 0700u);
    // The helper runs from its copy in the work folder, so it does not depend on the installed
    // file that an update may replace.
    EXPECT_EQ(Slurp(work / kHelperName), Slurp(HelperPath(exe_)));
    EXPECT_EQ(Names(state_), std::vector<std::string>{"last-update"}) << "no temporary file left";

    // While the helper installs, a new instance would see the maintenance
    // status and stop.
    if (geteuid() == 0) {
      // Only as root does the script hold the maintenance FIFO and pause. "installing" tells that
      // the FIFO is open, and "install-may-finish" lets the script go on, so the check between
      // them cannot miss the active period.
      ASSERT_TRUE(Eventually([&] { return fs::exists(work / "installing"); }));
      EXPECT_TRUE(IsMaintenanceActive(exe_));
      std::ofstream(work / "install-may-finish") << "";
    }
    ASSERT_TRUE(Eventually([&] { return fs::exists(install_ / "restarted"); }));
    // The script closes and removes the FIFO before it executes the application, so the restart
    // mark implies that maintenance is over.
    EXPECT_FALSE(IsMaintenanceActive(exe_));
    EXPECT_EQ(Slurp(work / "installed"), Sha256Hex(body_));
  }  // the application quits

  const fs::path work = WorkDirs()[0];
  // The restarted application (now 1.8.0) keeps the marker until its first
  // status refresh confirms the package.
  auto restarted = Make("1.8.0");
  // The result says success but "started" is missing, so construction neither reports a failure
  // nor drops the marker.
  EXPECT_EQ(restarted->state(), State::Idle);
  EXPECT_TRUE(fs::exists(state_ / "last-update"));
  restarted->ConfirmInstalledUpdate();
  EXPECT_EQ(Slurp(work / "started"), "started\n");
  EXPECT_EQ(Mode(work / "started"), DefaultMode());
  EXPECT_FALSE(fs::exists(state_ / "last-update"));
  EXPECT_FALSE(restarted->CanInstall(envelope)) << "1.8.0 is not newer than itself";
}

// Each refusing row changes one setting of an environment that is otherwise accepted, so the false
// answer can be traced to that setting. A new controller per row keeps the cache from answering
// for an earlier one.
TEST_F(UpdateControllerTest, CanInstallTable) {
  struct Row {
    const char* what;
    std::function<void(ControllerEnvironment&)> change;
    bool answer;
  } rows[] = {
      {"this installation", [](ControllerEnvironment&) {}, true},
      {"another place", [&](ControllerEnvironment& e) { e.executable = temp_.Path() / "brennvale"; }, false},
      {"no release key", [](ControllerEnvironment& e) { e.public_key.clear(); }, false},
      {"another key", [](ControllerEnvironment& e) { e.public_key = testing::TestKey().PublicHex(); }, false},
      {"already that version", [](ControllerEnvironment& e) { e.current_version = "1.8.0"; }, false},
  };
  for (const Row& row : rows) {
    ControllerEnvironment env = Environment();
    row.change(env);
    Controller controller(state_, env);
    EXPECT_EQ(controller.CanInstall(Envelope()), row.answer) << row.what;
  }
  // One answer per envelope text: the signature is checked once.
  Controller controller(state_, Environment());
  const std::string envelope = Envelope();
  EXPECT_TRUE(controller.CanInstall(envelope));
  // Without the helper the installation is no longer supported, so a true answer after this can
  // only come from the cache.
  fs::remove(HelperPath(exe_));
  EXPECT_TRUE(controller.CanInstall(envelope)) << "cached";
  // 1.8.1 would be new enough; it is refused because the support check runs again and finds no
  // helper.
  EXPECT_FALSE(controller.CanInstall(Envelope("1.8.1"))) << "a new text is checked again";
  EXPECT_FALSE(controller.CanInstall("{}"));
}

// Builds the work folder by hand as a successful helper would leave it. The rows share it and
// depend on their order: the refused 1.7.9 must leave the marker in place for v1.8.0 to confirm.
TEST_F(UpdateControllerTest, ConfirmationNeedsTheRunningVersion) {
  const fs::path work = temp_.Path() / "old-work";
  fs::create_directories(work);
  std::ofstream(work / "request.json") << json{{"application", exe_.string()}, {"envelope", Envelope()}}.dump();
  std::ofstream(work / "result.json") << R"({"success":true})";
  std::ofstream(state_ / "last-update") << work.string();
  struct Row {
    const char* version;
    bool confirmed;
  } rows[] = {{"1.7.9", false}, {"v1.8.0", true}};
  for (const Row& row : rows) {
    auto controller = Make(row.version);
    controller->ConfirmInstalledUpdate();
    EXPECT_EQ(fs::exists(work / "started"), row.confirmed) << row.version;
    EXPECT_EQ(fs::exists(state_ / "last-update"), !row.confirmed) << row.version;
  }
  // Started once: the next process drops the marker at construction.
  std::ofstream(state_ / "last-update") << work.string();
  // The temporary controller is enough, since the constructor does the work: it finds a successful
  // result together with the "started" file left by the second row.
  Make();
  EXPECT_FALSE(fs::exists(state_ / "last-update"));
}

// Each row writes what an earlier process could have left and reads the verdict right after
// construction. An unparsable result is not reported as a failure and keeps its marker; only
// success together with "started" removes it.
TEST_F(UpdateControllerTest, RecoveryAtConstructionTable) {
  const fs::path work = temp_.Path() / "previous";
  struct Row {
    const char* what;
    const char* result;  // null: no result.json
    bool started;
    State state;
    std::string message;
    bool marker_stays;
  } rows[] = {
      {"interrupted", nullptr, false, State::Failed,
       "The previous update was interrupted. Download and retry.\n" + work.string(), true},
      {"helper failed", R"({"success":false,"error":"Disk full"})", false, State::Failed, "Disk full\n" + work.string(),
       true},
      {"no success member", R"({"error":"x","other":1})", false, State::Failed, "x\n" + work.string(), true},
      {"no error member", R"({"success":false})", false, State::Failed, "Update did not complete\n" + work.string(),
       true},
      {"garbled", "{not json", false, State::Idle, "", true},
      {"installed, not yet started", R"({"success":true})", false, State::Idle, "", true},
      {"installed and started", R"({"success":true})", true, State::Idle, "", false},
  };
  for (const Row& row : rows) {
    // Clears the previous row's result and "started" file, which would otherwise decide this row
    // too.
    fs::remove_all(work);
    fs::create_directories(work);
    if (row.result) std::ofstream(work / "result.json") << row.result;
    if (row.started) std::ofstream(work / "started") << "started\n";
    std::ofstream(state_ / "last-update") << work.string();
    auto controller = Make();
    EXPECT_EQ(controller->state(), row.state) << row.what;
    EXPECT_EQ(controller->message(), row.message) << row.what;
    EXPECT_EQ(fs::exists(state_ / "last-update"), row.marker_stays) << row.what;
  }
  fs::remove(state_ / "last-update");
  EXPECT_EQ(Make()->state(), State::Idle) << "no previous update";
  // One byte over the 32768 limit: ReadSmallFile throws, and the constructor goes on as if there
  // were no record.
  std::ofstream(state_ / "last-update") << std::string(32769, 'x');
  EXPECT_EQ(Make()->state(), State::Idle) << "an oversized marker is not read";
}

// Makes Prepare throw at one step after another. The exception waits in the future until a refresh
// collects it, so the state turns to Failed in WaitForHelper and not in Start.
TEST_F(UpdateControllerTest, FailuresBeforeTheHandOverTable) {
  struct Row {
    const char* what;
    std::function<void()> arrange;
    std::function<std::string()> envelope;
    std::string message;
    bool package_fetched;  // a work folder exists (with request.json, without a package)
  } rows[] = {
      {"unsupported installation", [&] { fs::remove(HelperPath(exe_)); }, [&] { return Envelope(); },
       "Unsupported installation", false},
      {"bad signature",
       [] {},
       [&] {
         json e = json::parse(Envelope());
         std::string signature = e["signature"];
         // Swaps the first hex digit for a different one whatever it was, so the signature keeps
         // its length and form but no longer matches.
         signature[0] = signature[0] == '0' ? '1' : '0';
         e["signature"] = signature;
         return e.dump();
       },
       "Update signature verification failed", false},
      {"not newer", [] {}, [&] { return Envelope("1.7.9"); }, "Update platform/version does not match this installation",
       false},
      {"download fails", [&] { serve_.store(Serve::kMissing); }, [&] { return Envelope(); }, "Update download failed",
       true},
      {"wrong hash", [] {}, [&] { return Envelope("1.8.0", Sha256Hex("other")); }, "Update package verification failed",
       true},
      {"helper cannot run",
       [&] {
         // Truncating keeps the executable mode set by SetHelper, so the installation still passes
         // as supported and the failure comes only when the copy is executed.
         std::ofstream(HelperPath(exe_), std::ios::trunc) << "#!/nonexistent/interpreter\n";
       },
       [&] { return Envelope(); }, "Cannot execute update helper", true},
  };
  for (const Row& row : rows) {
    // An empty parent per row makes the folder count below speak for this row alone.
    fs::remove_all(work_parent_);
    fs::create_directories(work_parent_);
    // Undoes the removed or broken helper and the 404 answer of earlier rows before this row
    // arranges its own fault.
    SetHelper("install");
    serve_.store(Serve::kPackage);
    row.arrange();
    auto controller = Make();
    controller->Start(row.envelope());
    ASSERT_TRUE(Leave(*controller, State::Preparing)) << row.what;
    EXPECT_EQ(controller->state(), State::Failed) << row.what;
    EXPECT_EQ(controller->message(), row.message) << row.what;
    const std::vector<fs::path> dirs = WorkDirs();
    // Failures up to the envelope check happen before the work folder is made; later ones leave
    // exactly one.
    ASSERT_EQ(dirs.size(), row.package_fetched ? 1u : 0u) << row.what;
    if (row.package_fetched) {
      // The folder stays for diagnosis, but no package is left in it.
      const std::vector<std::string> names = Names(dirs[0]);
      EXPECT_TRUE(std::find(names.begin(), names.end(), filename()) == names.end()) << row.what;
      EXPECT_TRUE(std::find(names.begin(), names.end(), "request.json") != names.end()) << row.what;
    }
    EXPECT_FALSE(fs::exists(state_ / "last-update")) << row.what;
  }
}

// The helper answers with a result before any commit, which always means failure here. In each
// case the controller must write the cancel cue and neither the commit nor the marker.
TEST_F(UpdateControllerTest, HelperReportsTable) {
  struct Row {
    const char* mode;
    std::string message;  // empty: the JSON library's own text
  } rows[] = {
      {"fail", "Disk full"},
      {"fail-silently", "Update preparation failed"},
      {"both", "Refused"},  // result.json wins over ready
      {"garbled", ""},
  };
  for (const Row& row : rows) {
    SetHelper(row.mode);
    auto controller = Make();
    controller->Start(Envelope());
    // Wait until the helper has answered, then refresh once.
    ASSERT_TRUE(Eventually([&] {
      // The refresh that collects the job may already find the result and fail, so both outcomes
      // end the wait. work_dir() is looked at only after Preparing is over, when it has been set.
      controller->WaitForHelper();
      return controller->state() != State::Preparing &&
             (controller->state() != State::WaitingForHelper || fs::exists(controller->work_dir() / "result.json"));
    })) << row.mode;
    // Reads a result that appeared after the last refresh; if the controller has already failed,
    // the call changes nothing.
    controller->WaitForHelper();
    if (controller->state() == State::WaitingForHelper) controller->WaitForHelper();
    EXPECT_EQ(controller->state(), State::Failed) << row.mode;
    if (row.message.empty()) {
      EXPECT_FALSE(controller->message().empty()) << row.mode;
    } else {
      EXPECT_EQ(controller->message(), row.message) << row.mode;
    }
    // The failure came while waiting for the helper, so the controller's own Cancel wrote the cue.
    EXPECT_EQ(Slurp(controller->work_dir() / "cancel"), "cancel\n") << row.mode;
    EXPECT_FALSE(fs::exists(controller->work_dir() / "commit")) << row.mode;
    EXPECT_FALSE(fs::exists(state_ / "last-update")) << row.mode;
  }
}

TEST_F(UpdateControllerTest, SilentHelperTimesOutAfterThreeHundredSecondsOfTheClock) {
  SetHelper("silent");
  auto controller = Make();
  controller->Start(Envelope());
  ASSERT_TRUE(Leave(*controller, State::Preparing));
  ASSERT_EQ(controller->state(), State::WaitingForHelper) << controller->message();
  // The job was collected at 1000, so the deadline is 1300. This step reaches 1299, one second
  // short, and the next step lands exactly on the deadline, which already counts as too late.
  clock_s_ += 299;
  EXPECT_FALSE(controller->WaitForHelper());
  EXPECT_EQ(controller->state(), State::WaitingForHelper);
  EXPECT_FALSE(fs::exists(controller->work_dir() / "cancel"));
  clock_s_ += 1;
  EXPECT_FALSE(controller->WaitForHelper());
  EXPECT_EQ(controller->state(), State::Failed);
  EXPECT_EQ(controller->message(), "Update helper did not become ready");
  EXPECT_EQ(Slurp(controller->work_dir() / "cancel"), "cancel\n");
  // The silent script writes "gave-up" only after it has seen "cancel", so this proves that the
  // cue reached a running process.
  EXPECT_TRUE(Eventually([&] { return fs::exists(controller->work_dir() / "gave-up"); })) << "the helper saw the cue";

  // A fresh start after a failure uses a new folder and leaves the old one.
  const fs::path old = controller->work_dir();
  // Failed does not block Start, which clears the old message before the new job runs.
  controller->Start(Envelope());
  EXPECT_EQ(controller->state(), State::Preparing);
  EXPECT_TRUE(controller->message().empty());
  ASSERT_TRUE(Leave(*controller, State::Preparing));
  EXPECT_NE(controller->work_dir(), old);
  EXPECT_TRUE(fs::exists(old));
  controller->Cancel();
}

// Cancel and the change of state are separate steps: the file is written at once for the helper,
// while the state waits for the next refresh. A cancel by the user ends in Idle without a message,
// unlike a failure.
TEST_F(UpdateControllerTest, CancelWhileWaitingForTheHelper) {
  SetHelper("silent");
  auto controller = Make();
  controller->Start(Envelope());
  ASSERT_TRUE(Leave(*controller, State::Preparing));
  ASSERT_EQ(controller->state(), State::WaitingForHelper);
  const fs::path work = controller->work_dir();
  controller->Cancel();
  EXPECT_EQ(Slurp(work / "cancel"), "cancel\n") << "written at once";
  EXPECT_EQ(Mode(work / "cancel"), DefaultMode());
  EXPECT_EQ(controller->state(), State::WaitingForHelper);
  // This refresh sees the cancel flag before it looks at the clock or the helper's files.
  EXPECT_FALSE(controller->WaitForHelper());
  EXPECT_EQ(controller->state(), State::Idle);
  EXPECT_TRUE(controller->message().empty());
  EXPECT_TRUE(Eventually([&] { return fs::exists(work / "gave-up"); }));
  EXPECT_FALSE(fs::exists(state_ / "last-update"));
}

TEST_F(UpdateControllerTest, CancelDuringAStalledDownload) {
  serve_.store(Serve::kStall);
  auto controller = Make();
  controller->Start(Envelope());
  // Progress above zero shows that the first chunk has arrived, so the cancel hits a running
  // transfer and not the steps before it.
  ASSERT_TRUE(Eventually([&] { return controller->progress() > 0; }));
  controller->Cancel();
  ASSERT_TRUE(Leave(*controller, State::Preparing)) << "the stalled transfer is stopped, not waited out";
  EXPECT_EQ(controller->state(), State::Idle);
  EXPECT_TRUE(controller->message().empty());
  ASSERT_EQ(WorkDirs().size(), 1u);
  // Cancel was called while Preparing, when there is no helper to tell, so it only set the flag.
  EXPECT_FALSE(fs::exists(WorkDirs()[0] / "cancel")) << "no helper was started";
  EXPECT_FALSE(fs::exists(WorkDirs()[0] / filename())) << "no partial package";
}

// The destructor has to wait for the job, so it returns quickly only because it sets the cancel
// flag first and the download obeys it.
TEST_F(UpdateControllerTest, DestroyingDuringAStalledDownloadReturnsSoon) {
  serve_.store(Serve::kStall);
  auto controller = Make();
  controller->Start(Envelope());
  ASSERT_TRUE(Eventually([&] { return controller->progress() > 0; }));
  const auto start = std::chrono::steady_clock::now();
  // No refresh has collected the job, so its exception surfaces inside the destructor, which
  // swallows it and writes no cancel file.
  controller.reset();
  // The client's read time-out is 30 s and the whole-download limit 30 min.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(WorkDirs().size(), 1u);
  EXPECT_FALSE(fs::exists(WorkDirs()[0] / filename()));
  EXPECT_FALSE(fs::exists(WorkDirs()[0] / "cancel"));
}

TEST_F(UpdateControllerTest, DestroyingBeforeTheResultIsCollectedCancelsTheHelper) {
  auto controller = Make();
  controller->Start(Envelope());
  // Watches the disk instead of refreshing, so the controller stays in Preparing while its helper
  // is already waiting for a cue. The size check comes first because the folder may not exist yet.
  ASSERT_TRUE(Eventually([&] { return WorkDirs().size() == 1 && fs::exists(WorkDirs()[0] / "ready"); }));
  // The destructor takes the folder from the finished job and writes the cue there, since Cancel
  // alone does not act in Preparing.
  controller.reset();
  EXPECT_EQ(Slurp(WorkDirs()[0] / "cancel"), "cancel\n");
  EXPECT_TRUE(Eventually([&] { return fs::exists(WorkDirs()[0] / "gave-up"); }));
}

// Shows why the marker is written before "commit": when the marker cannot be saved, the helper
// must not install. The work folder lies outside the removed state folder, so the cancel cue can
// still be written.
TEST_F(UpdateControllerTest, FailedStateWriteCancelsTheHelper) {
  auto controller = Make();
  controller->Start(Envelope());
  ASSERT_TRUE(Eventually([&] { return WorkDirs().size() == 1 && fs::exists(WorkDirs()[0] / "ready"); }));
  fs::remove_all(state_);  // "last-update" cannot be written
  // One refresh may collect the job, find "ready" and fail on the marker all at once; the next
  // line covers the case where it only got as far as waiting.
  ASSERT_TRUE(Leave(*controller, State::Preparing));
  if (controller->state() == State::WaitingForHelper) controller->WaitForHelper();
  EXPECT_EQ(controller->state(), State::Failed);
  EXPECT_EQ(controller->message(), "Cannot write update state");
  EXPECT_EQ(Slurp(controller->work_dir() / "cancel"), "cancel\n");
  EXPECT_FALSE(fs::exists(controller->work_dir() / "commit"));
}

// A state file is created or truncated and written in place, with the
// permissions a new file gets.
TEST(UpdateStateFilesTest, SmallFilesAndPlainWrites) {
  brennvale::testing::TempDir temp;
  const fs::path file = temp.Path() / "last-update";
  // With nothing masked, the mode shows exactly what WriteStateFile asks for; the old mask is
  // restored right after the write.
  const mode_t old_mask = ::umask(0);
  WriteStateFile(file, "first");
  ::umask(old_mask);
  EXPECT_EQ(Mode(file), 0666u) << "the umask decides";
  struct stat first {};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  WriteStateFile(file, "second");
  struct stat second {};
  ASSERT_EQ(::stat(file.c_str(), &second), 0);
  // The same inode means the file was rewritten in place and not replaced by a renamed new one.
  EXPECT_EQ(second.st_ino, first.st_ino) << "truncated and rewritten";
  // "second" is 6 bytes long, so a limit of 6 is just enough; the limit of 5 further down makes
  // the same read fail.
  EXPECT_EQ(ReadSmallFile(file, 6), "second");
  WriteStateFile(file, "3");
  EXPECT_EQ(ReadSmallFile(file, 6), "3") << "nothing of the longer text stays";
  WriteStateFile(file, "second");
  // One entry in the folder shows that the writes left no temporary file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.Path()), fs::directory_iterator()), 1);
  // Turns the outcome into text, so each failure is told apart by its message and a call that does
  // not throw shows up as "ok".
  auto reason = [](const std::function<void()>& f) -> std::string {
    try {
      f();
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  EXPECT_EQ(reason([&] { ReadSmallFile(file, 5); }), "Invalid update metadata size");
  EXPECT_EQ(reason([&] { ReadSmallFile(temp.Path() / "missing", 5); }), "Cannot read update metadata");
  // Parent folders are not created, so a missing one makes the write fail.
  EXPECT_EQ(reason([&] { WriteStateFile(temp.Path() / "missing" / "x", "y"); }), "Cannot write update state");
  EXPECT_EQ(reason([&] { WriteStateFile(temp.Path(), "y"); }), "Cannot write update state") << "a folder in the way";
}

}  // namespace
}  // namespace brennvale::updater
