#include "version_checker/version_checker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <vector>
#include <nlohmann/json.hpp>
#include <thread>

#include "logging/app_logger.h"
#include "shell/testing/temp_dir.h"
#include "testing/test_pki.h"
#include "updates/maintenance_status.h"
#include "updates/testing/https_test_server.h"
#include "updates/update_envelope.h"

namespace brennvale {
namespace {

using nlohmann::json;
using updater::testing::HttpsTestServer;

// Manifest entries are keyed by the platform of the running test binary, so that CheckUpdate finds
// its own entry on whichever system the tests run.
std::string Platform() { return updater::CurrentPlatform(updater::CurrentExecutablePath().string()); }

// Only the entry's "version" varies. The top-level version, file name and address stay at 1.9.0,
// so a test decides with this one argument whether the entry matches the release.
json Manifest(const std::string& entry_version) {
  const std::string name = updater::ReleaseFileName(Platform(), "1.9.0");
  return {{"latest_version", "v1.9.0"},
          {"releaseDate", "2026-12-01"},
          {"patch", 2},
          {"downloads",
           {{Platform(),
             {{"version", entry_version},
              {"filename", name},
              {"url", updater::DownloadBaseUrl() + "/" + name},
              {"update", {{"payload", "{\"schema\":1}"}, {"signature", "ab"}}}}}}}};
}

class VersionCheckTest : public ::testing::Test {
 protected:
  // One logger and directory serve the whole suite, so the text LogText returns can include lines
  // from earlier tests.
  static void SetUpTestSuite() {
    logs_ = new testing::TempDir;
    InitLogger(logs_->Path().string(), "brennvale");
  }
  static void TearDownTestSuite() {
    GetLogger()->flush();
    delete logs_;
  }
  void SetUp() override {
    pki_.InstallAsTrustStore();
    auto& s = server_.server();
    // The handler reads body_ at the time of the request, which lets one test serve several
    // manifests in turn without restarting the server.
    s.Get("/version.json", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(body_, "application/json");
    });
    ASSERT_TRUE(server_.Start());
    host_.host = "localhost";
    host_.port = server_.port();
  }
  // The server's handlers use the fixture: stop it before anything goes.
  void TearDown() override { server_.Stop(); }

  std::string LogText() {
    GetLogger()->flush();
    std::ifstream in(logs_->Path() / "brennvale.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static testing::TempDir* logs_;
  testing::TestPki pki_;
  // pki_ must be declared before this member, whose initialiser uses its certificate paths. body_
  // comes later and is therefore destroyed before the server, which is why TearDown stops the
  // server first.
  HttpsTestServer server_{pki_.valid().cert_path, pki_.valid().key_path};
  std::string body_;
  VersionHost host_;
};
testing::TempDir* VersionCheckTest::logs_ = nullptr;

TEST_F(VersionCheckTest, MatchingEntryGivesThePackageAndItsEnvelope) {
  body_ = Manifest("1.9.0").dump();
  const UpdateCheckResult result = CheckUpdate(host_);
  ASSERT_TRUE(std::holds_alternative<VersionInfo>(result));
  const VersionInfo& info = std::get<VersionInfo>(result);
  // The manifest says "v1.9.0"; the leading v is gone from the result and from the log line
  // checked below.
  EXPECT_EQ(info.version, "1.9.0");
  EXPECT_EQ(info.patch, 2);
  EXPECT_EQ(info.download_url, updater::DownloadBaseUrl() + "/" + updater::ReleaseFileName(Platform(), "1.9.0"));
  // The envelope is the entry's "update" object as compact JSON. Its payload stays a string, so
  // the inner quotes keep their backslashes.
  EXPECT_EQ(info.update_envelope, R"({"payload":"{\"schema\":1}","signature":"ab"})");
  EXPECT_NE(LogText().find("Fetched version.json: latest_version=1.9.0, releaseDate=2026-12-01, patch=2"),
            std::string::npos);
}

// A manifest without a usable package for this platform is still a successful check: the address
// falls back to the product's web site and the envelope is empty. "v1.9.0" in an entry does not
// match the release 1.9.0, and the later rows show that a top-level "version" is accepted in place
// of "latest_version".
TEST_F(VersionCheckTest, ManifestTable) {
  struct Row {
    const char* what;
    json manifest;
    bool web_site;
  } rows[] = {
      {"entry with a v", Manifest("v1.9.0"), true},
      {"no downloads", {{"version", "1.9.0"}}, true},
      {"other platform only", {{"version", "1.9.0"}, {"downloads", {{"beos", Manifest("1.9.0")["downloads"][Platform()]}}}},
       true},
  };
  for (const Row& row : rows) {
    body_ = row.manifest.dump();
    const UpdateCheckResult result = CheckUpdate(host_);
    ASSERT_TRUE(std::holds_alternative<VersionInfo>(result)) << row.what;
    EXPECT_EQ(std::get<VersionInfo>(result).download_url, ProductWebSite()) << row.what;
    EXPECT_EQ(std::get<VersionInfo>(result).update_envelope, "") << row.what;
  }
  // A string "update" is carried as it is; the envelope check refuses it later.
  json string_update = Manifest("1.9.0");
  // The value is written out as JSON, so the four letters come back as six characters, quotes
  // included.
  string_update["downloads"][Platform()]["update"] = "text";
  EXPECT_EQ(updater::UpdateEnvelopeFromManifest(string_update.dump(), Platform()), "\"text\"");
}

TEST_F(VersionCheckTest, FailureTable) {
  body_ = "[]";
  // Gives back the certificate flag, so EXPECT_FALSE below means a plain failure and EXPECT_TRUE a
  // refused certificate. A check that succeeds by mistake already fails the expectation inside.
  auto error = [&](VersionHost host) {
    const UpdateCheckResult result = CheckUpdate(host);
    EXPECT_TRUE(std::holds_alternative<UpdateCheckError>(result));
    return std::holds_alternative<UpdateCheckError>(result) && std::get<UpdateCheckError>(result).certificate_error;
  };
  // "[]" is valid JSON that holds no version, while "{not json" cannot be parsed at all; each has
  // its own log message.
  EXPECT_FALSE(error(host_));
  EXPECT_NE(LogText().find("version.json does not contain a valid version"), std::string::npos);
  body_ = "{not json";
  EXPECT_FALSE(error(host_));
  EXPECT_NE(LogText().find("Failed to parse version.json: "), std::string::npos);

  // 404 and refused redirects are plain failures.
  HttpsTestServer missing(pki_.valid().cert_path, pki_.valid().key_path);
  missing.server().Get("/version.json", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
  ASSERT_TRUE(missing.Start());
  VersionHost not_found = host_;
  not_found.port = missing.port();
  EXPECT_FALSE(error(not_found));
  EXPECT_NE(LogText().find("Failed to fetch version.json: HTTP status=404"), std::string::npos);

  // Certificates the trust store or the host name does not vouch for.
  for (const testing::TestCertificate* certificate : {&pki_.unknown_ca(), &pki_.wrong_name(), &pki_.expired()}) {
    // Each server differs from the working one only in its certificate and body, and the flag must
    // be set for all three kinds.
    HttpsTestServer bad(certificate->cert_path, certificate->key_path);
    bad.server().Get("/version.json", [](const httplib::Request&, httplib::Response& r) { r.set_content("{}", "text/plain"); });
    ASSERT_TRUE(bad.Start());
    VersionHost host = host_;
    host.port = bad.port();
    EXPECT_TRUE(error(host)) << certificate->cert_path;
  }
  EXPECT_NE(LogText().find("version.json SSL error="), std::string::npos);

  // Nobody listening.
  VersionHost closed = host_;
  closed.port = 1;
  EXPECT_FALSE(error(closed));
}

TEST_F(VersionCheckTest, RedirectsStayOnHttps) {
  body_ = Manifest("1.9.0").dump();
  HttpsTestServer redirector(pki_.valid().cert_path, pki_.valid().key_path);
  const int target = server_.port();
  redirector.server().Get("/version.json", [target](const httplib::Request&, httplib::Response& r) {
    // The target is the fixture's server on another port, so following the redirect yields the
    // manifest in body_.
    r.set_redirect("https://localhost:" + std::to_string(target) + "/version.json");
  });
  ASSERT_TRUE(redirector.Start());
  VersionHost host = host_;
  host.port = redirector.port();
  EXPECT_TRUE(std::holds_alternative<VersionInfo>(CheckUpdate(host)));

  HttpsTestServer downgrade(pki_.valid().cert_path, pki_.valid().key_path);
  downgrade.server().Get("/version.json", [](const httplib::Request&, httplib::Response& r) {
    r.set_redirect("http://localhost:1/version.json");
  });
  ASSERT_TRUE(downgrade.Start());
  host.port = downgrade.port();
  EXPECT_TRUE(std::holds_alternative<UpdateCheckError>(CheckUpdate(host)));
}

TEST_F(VersionCheckTest, OverallLimitEndsATrickle) {
  // Declared before the server, so that it outlives the handler that refers to it.
  std::atomic<bool> release{false};
  HttpsTestServer trickle(pki_.valid().cert_path, pki_.valid().key_path);
  trickle.server().Get("/version.json", [&](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      // The wait of 20 seconds is longer than the 10 allowed below, so a check that sat out the
      // handler instead of stopping near its 300 ms limit would fail the test.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!release.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return sink.write(" ", 1);
    });
  });
  ASSERT_TRUE(trickle.Start());
  VersionHost host = host_;
  host.port = trickle.port();
  host.overall_limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(std::holds_alternative<UpdateCheckError>(CheckUpdate(host)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Lets the waiting handler go on, so that Stop does not have to sit out the rest of the 20
  // seconds.
  release.store(true);
  trickle.Stop();
}

TEST(VersionCheckerTest, AChecksOutcomeIsItsStatusAndOnlyOneRunsAtATime) {
  // Each row: what the check answers, the status and flag it leaves.
  VersionInfo newer;
  newer.version = "9.0.0";
  VersionInfo same;
  same.version = "1.7.9";
  struct Row {
    const char* name;
    UpdateCheckResult answer;
    int32_t status;
    bool flag;
  };
  const std::vector<Row> rows = {{"newer", newer, 3, true},
                                 {"the same", same, 2, false},
                                 {"failed", UpdateCheckError{}, 4, false},
                                 {"certificate", UpdateCheckError{true}, 5, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The check blocks on this promise, so status 1 and the refusal of a second check are tested
    // without a race against its end.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int runs = 0;
    VersionChecker checker("1.7.9", [&]() -> UpdateCheckResult {
      ++runs;
      released.wait();
      return row.answer;
    });
    EXPECT_EQ(checker.status(), 0);
    EXPECT_FALSE(checker.Poll(0)) << "nothing runs yet";
    ASSERT_TRUE(checker.CheckNow(0));
    EXPECT_EQ(checker.status(), 1);
    EXPECT_FALSE(checker.CheckNow(0)) << "one check at a time";
    EXPECT_FALSE(checker.Poll(0)) << "still checking";
    release.set_value();
    // Polls for about 5 seconds at most, 500 times 10 ms, and stops at the first Poll that takes
    // the result.
    for (int i = 0; i < 500 && !checker.Poll(0); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(checker.status(), row.status);
    EXPECT_EQ(checker.flag(), row.flag);
    // latest is filled for "the same" as well: it records what the host answered, while the flag
    // alone tells that an update is offered.
    EXPECT_EQ(checker.latest().has_value(), std::holds_alternative<VersionInfo>(row.answer));
    EXPECT_EQ(runs, 1);
  }
  // A stopped checker starts nothing.
  VersionChecker stopped("1.7.9", [] { return UpdateCheckResult{UpdateCheckError{}}; });
  stopped.Stop();
  EXPECT_FALSE(stopped.CheckNow(0));
}

}  // namespace
}  // namespace brennvale
