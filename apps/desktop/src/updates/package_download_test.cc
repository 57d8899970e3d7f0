/*
 * Runs DownloadPackage against a local HTTPS server whose routes each misbehave in one way, and
 * checks the error text, the progress and whether a file is left behind. The server's handlers run
 * on other threads and share the fixture's body and flags: cancel_ is both the client's cancel
 * flag and the signal that lets the slow route go on, while released_ frees the stalled route.
 * Tests of VerifyPackage and of the mirror variable need no server.
 */
#include "updates/package_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "shell/testing/temp_dir.h"
#include "testing/scoped_env.h"
#include "testing/test_pki.h"
#include "updates/maintenance_status.h"
#include "updates/testing/https_test_server.h"

namespace brennvale::updater {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using HttpsTestServer = testing::HttpsTestServer;

class PackageDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client verifies certificates, so the test authority has to be trusted before a download
    // starts.
    pki_.InstallAsTrustStore();
    // A fixed seed gives the same body in each run.
    std::mt19937 random(3);
    // 1 MiB, so that one 64 KiB chunk is a sixteenth of the whole; the progress check in
    // CancelDuringTheTransfer relies on this.
    body_.resize(1048576);
    for (char& c : body_) c = static_cast<char>(random());
    artifact_.filename = "brennvale-linux-amd64-v1.8.0.deb";
    artifact_.size = body_.size();
    artifact_.sha256 = Sha256Hex(body_);
    auto& s = server_.server();
    s.Get("/" + artifact_.filename, [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(body_, "application/octet-stream");
    });
    s.Get("/long", [this](const httplib::Request&, httplib::Response& response) {
      // Four bytes more than the artifact announces.
      response.set_content(body_ + "tail", "application/octet-stream");
    });
    s.Get("/short", [this](const httplib::Request&, httplib::Response& response) {
      // One byte less. The response itself is complete, so only the comparison of the received
      // count with the announced size can catch it.
      response.set_content(body_.substr(0, body_.size() - 1), "application/octet-stream");
    });
    s.Get("/moved", [this](const httplib::Request&, httplib::Response& response) {
      // Leads to the good package on the same server: a client that followed it would succeed,
      // which makes the failure proof that it does not.
      response.set_redirect("https://localhost:" + std::to_string(server_.port()) + "/" + artifact_.filename);
    });
    // Sends one 64 KiB chunk, then waits until the test has cancelled.
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& response) {
      // httplib calls the provider again and again with the offset reached so far, so offset 0
      // marks the first chunk.
      response.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(body_.data(), 65536);
        // A bound on the wait, so that a test that fails to cancel does not hang the server.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!cancel_.load() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // After the cancel the rest goes out unpaced, up to the body's end.
        const size_t size = std::min<size_t>(65536, body_.size() - offset);
        if (size == 0) {
          // A chunked response has no announced length, so its end must be signalled.
          sink.done();
          return true;
        }
        return sink.write(body_.data() + offset, size);
      });
    });
    // Sends one 64 KiB chunk, then nothing until the test ends.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(body_.data(), 65536);
        // Longer than the client's read time-out of 30 s, so the server does not end the stall
        // before the client would.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!released_.load() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Returning false breaks off the response instead of completing it.
        return false;
      });
    });
    ASSERT_TRUE(server_.Start());
    host_.host = "localhost";
    // Read only after Start(), when the server is listening.
    host_.port = server_.port();
  }

  // The server's handlers use the fixture: stop it before anything goes.
  void TearDown() override {
    // Both flags are raised before Stop(), since a handler may still be waiting on either of them.
    cancel_.store(true);
    released_.store(true);
    server_.Stop();
  }

  std::string Download(const std::string& filename) {
    // Only the name changes in the copy: size and hash remain those of the good body, which is
    // what makes the long and short routes wrong.
    Artifact artifact = artifact_;
    artifact.filename = filename;
    try {
      DownloadPackage(artifact, destination(), progress_, cancel_, host_);
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  fs::path destination() const { return temp_.Path() / "package.deb"; }

  brennvale::testing::TestPki pki_;
  brennvale::testing::TempDir temp_;
  HttpsTestServer server_{pki_.valid().cert_path, pki_.valid().key_path};
  std::string body_;
  Artifact artifact_;
  DownloadHost host_;
  std::atomic<int32_t> progress_{0};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> released_{false};
};

TEST_F(PackageDownloadTest, DownloadsVerifiesAndTruncatesWhatWasThere) {
  // The old file is twice as long as the package, so anything left of it would show in the
  // comparison.
  std::ofstream(destination(), std::ios::binary) << std::string(2 * body_.size(), 'x');
  EXPECT_EQ(Download(artifact_.filename), "ok");
  EXPECT_EQ(progress_.load(), 100);
  EXPECT_EQ(Slurp(destination()), body_);
}

TEST_F(PackageDownloadTest, FailureTable) {
  struct Row {
    std::string filename;
    std::string reason;
  } rows[] = {
      {"long", "Update download failed"},   // ends at the chunk past the size
      {"short", "Update download failed"},
      {"moved", "Update download failed"},  // redirects are not followed
      {"missing", "Update download failed"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Download(row.filename), row.reason) << row.filename;
    EXPECT_FALSE(fs::exists(destination())) << row.filename << ": no partial package stays";
    // progress_ is not reset between rows; the bound has to hold after each one.
    EXPECT_LE(progress_.load(), 100);
  }
  // The size still matches, so the transfer succeeds and the hash alone makes it fail. The file
  // must go in this case too.
  artifact_.sha256 = std::string(64, '0');
  EXPECT_EQ(Download(artifact_.filename), "Update package verification failed");
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(PackageDownloadTest, CancelDuringTheTransfer) {
  std::thread canceller([this] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Progress is a whole percentage, so it leaves 0 only once 10486 of the 1048576 bytes are in.
    // The cancel therefore comes in the middle of the body.
    while (progress_.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel_.store(true);
  });
  EXPECT_EQ(Download("slow"), "Update cancelled");
  canceller.join();
  // The client reads the first 64 KiB chunk in pieces of its own size.
  EXPECT_GT(progress_.load(), 0);
  // 65536 * 100 / 1048576 is 6.25, cut to 6. The slow route sends more only after the cancel, and
  // the receiver refuses those chunks.
  EXPECT_LE(progress_.load(), 6) << "at most 65536 of 1048576 bytes";
  EXPECT_FALSE(fs::exists(destination()));
  // Raised before the transfer, it stops it as well.
  EXPECT_EQ(Download(artifact_.filename), "Update cancelled");
}

// A server that stops sending never reaches the receiver that reads the
// flag: the cancel still ends the transfer, well before the read time-out.
TEST_F(PackageDownloadTest, CancelEndsAStalledTransfer) {
  std::thread canceller([this] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (progress_.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel_.store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Download("stall"), "Update cancelled");
  canceller.join();
  // Staying under 20 s shows that the cancel ended the transfer and not the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "the read time-out is 30 s";
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(PackageDownloadTest, OverallLimitEndsATrickle) {
  // cancel_ stays down, so the slow route holds back its second chunk for up to 20 s and the 500
  // ms limit has to end the request. That is also why the reason is a failed download and not a
  // cancelled one.
  host_.overall_limit = std::chrono::milliseconds(500);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Download("slow"), "Update download failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  cancel_.store(true);  // lets the server's handler finish
}

TEST_F(PackageDownloadTest, UntrustedServerIsRefused) {
  HttpsTestServer other(pki_.unknown_ca().cert_path, pki_.unknown_ca().key_path);
  // Serves the right bytes under the right name, so the certificate from an unknown authority is
  // the only ground for refusal.
  other.server().Get("/" + artifact_.filename, [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(body_, "application/octet-stream");
  });
  ASSERT_TRUE(other.Start());
  host_.port = other.port();
  EXPECT_EQ(Download(artifact_.filename), "Update download failed");
}

TEST(VerifyPackageTest, SizeAndHashTable) {
  brennvale::testing::TempDir temp;
  const fs::path path = temp.Path() / "p";
  std::ofstream(path, std::ios::binary) << "package bytes";
  Artifact artifact;
  // "package bytes" is 13 characters long.
  artifact.size = 13;
  artifact.sha256 = Sha256Hex("package bytes");
  EXPECT_NO_THROW(VerifyPackage(path, artifact));
  auto reason = [&](const Artifact& a, const fs::path& p) -> std::string {
    try {
      VerifyPackage(p, a);
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  Artifact smaller = artifact;
  // The first block read brings the total to 13, above 12, so the loop throws before the hash is
  // finished.
  smaller.size = 12;
  EXPECT_EQ(reason(smaller, path), "Update package size/hash failed");
  Artifact larger = artifact;
  // Here the loop runs to the end of the file, and the final check finds 13 instead of 14.
  larger.size = 14;
  EXPECT_EQ(reason(larger, path), "Update package verification failed");
  Artifact wrong = artifact;
  wrong.sha256 = Sha256Hex("other");
  EXPECT_EQ(reason(wrong, path), "Update package verification failed");
  EXPECT_EQ(reason(artifact, temp.Path() / "missing"), "Cannot read update package");
}

TEST(UpdateMirrorTest, TheMirrorNamesWherePackagesComeFrom) {
  // Port 443 in a row is the default of DownloadHost, left alone because the value gives no port
  // or one outside 1 to 65535.
  struct Row {
    const char* value;
    std::string host;
    int port;
  } rows[] = {
      {"", "", 443},
      {"mirror.example", "mirror.example", 443},
      {"localhost:8443", "localhost", 8443},
      {"localhost:0", "localhost", 443},
      {"localhost:70000", "localhost", 443},
      // An address with colons of its own keeps the default port.
      {"::1", "::1", 443},
  };
  for (const Row& row : rows) {
    // Set anew for each row and gone at the end of its pass; it has to be in place before
    // DefaultDownloadHost reads the environment.
    brennvale::testing::ScopedEnv mirror("BRENNVALE_UPDATE_HOST", row.value);
    const DownloadHost where = DefaultDownloadHost();
    EXPECT_EQ(where.host, row.host) << row.value;
    EXPECT_EQ(where.port, row.port) << row.value;
  }
}

}  // namespace
}  // namespace brennvale::updater
