// End to end: a host set to trusted devices only and two controller
// processes meet on our signalling server, each in a network namespace made
// here. The controller whose pairing text the host imported is admitted; the
// other one is told why and disconnected.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "certificate_factory/certificate_factory.h"
#include "testing/network_namespace.h"
#include "testing/desktop_services.h"
#include "testing/signal_server_process.h"
#include "trust/trusted_devices.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using brennvale::certificates::CertificatePem;
using brennvale::certificates::CertificateRequest;
using brennvale::certificates::CreateCertificate;
using brennvale::certificates::KeyAndCertificate;
using brennvale::certificates::PrivateKeyPem;
using brennvale::certificates::WriteTextFile;
using brennvale::testing::SignalServerOptions;
using brennvale::testing::SignalServerProcess;
using brennvale::testing::NetworkNamespace;
namespace fs = std::filesystem;

constexpr char kServerAddress[] = "10.78.1.1";
constexpr char kHostId[] = "123456789@hostpw";

// A driver process inside a namespace; its stdout goes to a file that the
// test reads, and it stops when its stdin closes.
class Driver {
 public:
  bool Start(const std::string& ns, const fs::path& output, std::vector<std::string> args) {
    output_ = output;
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    testing::ChildProcess::Options options;
    options.stdin_fd = in[0];
    options.stdout_fd = out;
    options.stderr_fd = out;
    args.insert(args.begin(), {"ip", "netns", "exec", ns, BV_TRUST_PEER_DRIVER_PATH});
    const bool started = process_.Start(args, options);
    ::close(in[0]);
    ::close(out);
    stdin_ = in[1];
    return started;
  }
  ~Driver() { Stop(); }
  void Stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    process_.Wait(10s);
    process_.Stop();
  }
  std::string Output() const {
    std::ifstream in(output_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool HasLine(const std::string& prefix) const {
    const std::string text = "\n" + Output();
    return text.find("\n" + prefix) != std::string::npos;
  }
  bool WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!HasLine(prefix)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

 private:
  testing::ChildProcess process_;
  fs::path output_;
  int stdin_ = -1;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TrustNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = brennvale::testing::NamespaceSupportProblem();
    if (!problem.empty()) GTEST_SKIP() << problem;
    dir_ = fs::temp_directory_path() / ("bv_trust_netns_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "empty-cert-dir");
    server_ns_ = std::make_unique<NetworkNamespace>("bvtsig");
    host_ns_ = std::make_unique<NetworkNamespace>("bvthost");
    guest_ns_ = std::make_unique<NetworkNamespace>("bvtguest");
    ASSERT_TRUE(server_ns_->ok() && host_ns_->ok() && guest_ns_->ok());
    ASSERT_TRUE(brennvale::testing::LinkNamespaces(*server_ns_, "wan0", "10.78.1.1/24", *host_ns_, "lan0",
                                                 "10.78.1.2/24"));
    ASSERT_TRUE(brennvale::testing::LinkNamespaces(*server_ns_, "wan1", "10.78.2.1/24", *guest_ns_, "lan0",
                                                 "10.78.2.2/24"));
    ASSERT_TRUE(server_ns_->Sysctl("net.ipv4.ip_forward", "1"));
    ASSERT_TRUE(host_ns_->Ip({"route", "add", "default", "via", "10.78.1.1"}));
    ASSERT_TRUE(guest_ns_->Ip({"route", "add", "default", "via", "10.78.2.1"}));
    MakeCertificates();
    trust_file_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", (dir_ / "ca.pem").string());
    trust_dir_ = std::make_unique<ScopedEnv>("SSL_CERT_DIR", (dir_ / "empty-cert-dir").string());
    SignalServerOptions options;
    options.host = kServerAddress;
    options.cert_path = (dir_ / "server.pem").string();
    options.key_path = (dir_ / "server.key").string();
    options.extra_args = {"--stun", std::string("stun:") + kServerAddress + ":3478"};
    server_ = std::make_unique<SignalServerProcess>(options);
    std::string error;
    bool started = false;
    server_ns_->Run([&] { started = server_->Start(&error); });
    ASSERT_TRUE(started) << error;
  }

  void TearDown() override {
    drivers_.clear();
    if (server_) server_->Stop();
    server_.reset();
    guest_ns_.reset();
    host_ns_.reset();
    server_ns_.reset();
    trust_dir_.reset();
    trust_file_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void MakeCertificates() {
    std::string error;
    CertificateRequest ca_request;
    ca_request.common_name = "Brennvale Trust Test CA";
    ca_request.is_ca = true;
    std::optional<KeyAndCertificate> ca = CreateCertificate(ca_request, nullptr, &error);
    ASSERT_TRUE(ca) << error;
    CertificateRequest leaf_request;
    leaf_request.common_name = kServerAddress;
    leaf_request.ip_addresses = {kServerAddress};
    std::optional<KeyAndCertificate> leaf = CreateCertificate(leaf_request, &*ca, &error);
    ASSERT_TRUE(leaf) << error;
    ASSERT_TRUE(WriteTextFile((dir_ / "ca.pem").string(), CertificatePem(ca->cert.get()), 0644, &error)) << error;
    ASSERT_TRUE(WriteTextFile((dir_ / "server.pem").string(), CertificatePem(leaf->cert.get()), 0644, &error));
    ASSERT_TRUE(WriteTextFile((dir_ / "server.key").string(), PrivateKeyPem(leaf->key.get()), 0600, &error));
  }

  Driver& StartDriver(const NetworkNamespace& ns, const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"--url", server_->Url(), "--log-folder", (dir_ / ("logs-" + name)).string(),
                               "--state", (dir_ / name).string(), "--seconds", "60"});
    drivers_.push_back(std::make_unique<Driver>());
    EXPECT_TRUE(drivers_.back()->Start(ns.name(), dir_ / (name + ".out"), args)) << name;
    return *drivers_.back();
  }

  fs::path dir_;
  std::unique_ptr<NetworkNamespace> server_ns_;
  std::unique_ptr<NetworkNamespace> host_ns_;
  std::unique_ptr<NetworkNamespace> guest_ns_;
  std::unique_ptr<ScopedEnv> trust_file_;
  std::unique_ptr<ScopedEnv> trust_dir_;
  std::unique_ptr<SignalServerProcess> server_;
  std::vector<std::unique_ptr<Driver>> drivers_;
};

TEST_F(TrustNetnsTest, HostAdmitsThePairedControllerAndRefusesAnUnpairedOne) {
  // The paired controller's identity exists before the host imports its
  // pairing text; the driver opens the same store later.
  std::string code;
  {
    TrustedDevices paired(dir_ / "paired" / "trusted-devices", dir_ / "paired" / "cache", false);
    code = paired.EncodePairingCode("C-987654321", "paired-box");
  }
  std::ofstream(dir_ / "pairing.txt") << code;

  Driver& host = StartDriver(*host_ns_, "host",
                             {"--role", "host", "--user-id", kHostId, "--trust", (dir_ / "pairing.txt").string()});
  ASSERT_TRUE(host.WaitForLine("signal 1", 15s)) << host.Output() << server_->Output();
  ASSERT_TRUE(host.HasLine("paired C-987654321")) << host.Output();

  Driver& paired = StartDriver(*guest_ns_, "paired",
                               {"--role", "controller", "--user-id", "C-987654321", "--join", kHostId});
  ASSERT_TRUE(host.WaitForLine("admitted C-987654321", 30s)) << "host:\n"
                                                             << host.Output() << "controller:\n"
                                                             << paired.Output();
  EXPECT_TRUE(paired.HasLine("proof-sent"));
  EXPECT_TRUE(host.WaitForLine("replayed C-987654321 {\"device_trust_version\":1,\"type\":3}", 5s)) << host.Output();
  EXPECT_FALSE(host.HasLine("closed C-987654321"));
  paired.Stop();

  Driver& stranger = StartDriver(*guest_ns_, "stranger",
                                 {"--role", "controller", "--user-id", "C-555555555", "--join", kHostId});
  ASSERT_TRUE(stranger.WaitForLine("rejection-notice", 30s)) << "host:\n"
                                                             << host.Output() << "controller:\n"
                                                             << stranger.Output();
  EXPECT_TRUE(host.WaitForLine("closed C-555555555", 5s)) << host.Output();
  EXPECT_NE(host.Output().find("Reject controller: trusted device verification required; reason=public_key_not_trusted"),
            std::string::npos)
      << host.Output();
  EXPECT_FALSE(host.HasLine("admitted C-555555555")) << host.Output();
}

}  // namespace
}  // namespace brennvale
