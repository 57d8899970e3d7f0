#include "runtime/testing/session_netns_rig.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "certificate_factory/certificate_factory.h"

namespace brennvale::testing {

using brennvale::certificates::CertificatePem;
using brennvale::certificates::CertificateRequest;
using brennvale::certificates::CreateCertificate;
using brennvale::certificates::KeyAndCertificate;
using brennvale::certificates::PrivateKeyPem;
using brennvale::certificates::WriteTextFile;
using sorvane::testing::PeerDriverProcess;

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = getenv(name)) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_, old_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

std::string SessionNetnsRig::Start(const SessionNetnsOptions& options) {
  // Not under /tmp: each driver mounts a private /tmp over it, and the
  // checkout itself may live there.
  const std::filesystem::path base =
      std::filesystem::is_directory("/var/tmp") ? std::filesystem::path("/var/tmp") : std::filesystem::current_path();
  dir_ = base / ("bv_session_netns_" + std::to_string(getpid()));
  std::error_code error_code;
  std::filesystem::remove_all(dir_, error_code);
  if (!std::filesystem::create_directories(dir_ / "empty-cert-dir", error_code)) return "cannot create " + dir_.string();

  server_ns_ = std::make_unique<NetworkNamespace>("bvsig");
  host_ns_ = std::make_unique<NetworkNamespace>("bvhost");
  controller_ns_ = std::make_unique<NetworkNamespace>("bvctl");
  if (!server_ns_->ok() || !host_ns_->ok() || !controller_ns_->ok()) return "ip netns add failed";
  if (!LinkNamespaces(*server_ns_, "wan0", std::string(kRigServerAddress) + "/24", *host_ns_, "lan0",
                      std::string(kRigHostAddress) + "/24") ||
      !LinkNamespaces(*server_ns_, "wan1", "10.78.2.1/24", *controller_ns_, "lan0",
                      std::string(kRigControllerAddress) + "/24")) {
    return "veth links failed";
  }
  if (!server_ns_->Sysctl("net.ipv4.ip_forward", "1") ||
      !host_ns_->Ip({"route", "add", "default", "via", kRigServerAddress}) ||
      !controller_ns_->Ip({"route", "add", "default", "via", "10.78.2.1"})) {
    return "routes failed";
  }
  if (options.link_delay.count() > 0) {
    delay_ = std::make_unique<DelayedForwarding>(*server_ns_, std::vector<std::string>{"wan0", "wan1"},
                                                 options.link_delay);
    if (!delay_->ok()) return "delayed forwarding failed";
  }

  if (std::string error = MakeCertificates(); !error.empty()) return error;
  trust_file_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", (dir_ / "ca.pem").string());
  trust_dir_ = std::make_unique<ScopedEnv>("SSL_CERT_DIR", (dir_ / "empty-cert-dir").string());
  driver_bin_ = std::make_unique<ScopedEnv>("SORVANE_PEER_DRIVER_BIN", BV_SESSION_RUNTIME_DRIVER_PATH);

  SignalServerOptions server_options;
  server_options.host = kRigServerAddress;
  server_options.cert_path = (dir_ / "server.pem").string();
  server_options.key_path = (dir_ / "server.key").string();
  server_options.extra_args = {"--stun", std::string("stun:") + kRigServerAddress + ":3478"};
  server_ = std::make_unique<SignalServerProcess>(server_options);
  std::string error;
  bool started = false;
  server_ns_->Run([&] { started = server_->Start(&error); });
  return started ? std::string() : "signalling server: " + error;
}

SessionNetnsRig::~SessionNetnsRig() {
  drivers_.clear();
  if (server_) server_->Stop();
  server_.reset();
  delay_.reset();
  controller_ns_.reset();
  host_ns_.reset();
  server_ns_.reset();
  driver_bin_.reset();
  trust_dir_.reset();
  trust_file_.reset();
  if (getenv("SV_KEEP_TEST_LOGS")) {
    std::printf("runtime logs kept in %s\n", dir_.c_str());
  } else if (!dir_.empty()) {
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
  }
}

std::string SessionNetnsRig::MakeCertificates() {
  std::string error;
  CertificateRequest ca_request;
  ca_request.common_name = "Brennvale Session Test CA";
  ca_request.is_ca = true;
  std::optional<KeyAndCertificate> ca = CreateCertificate(ca_request, nullptr, &error);
  if (!ca) return error;
  CertificateRequest leaf_request;
  leaf_request.common_name = kRigServerAddress;
  leaf_request.ip_addresses = {kRigServerAddress};
  std::optional<KeyAndCertificate> leaf = CreateCertificate(leaf_request, &*ca, &error);
  if (!leaf) return error;
  if (!WriteTextFile((dir_ / "ca.pem").string(), CertificatePem(ca->cert.get()), 0644, &error) ||
      !WriteTextFile((dir_ / "server.pem").string(), CertificatePem(leaf->cert.get()), 0644, &error) ||
      !WriteTextFile((dir_ / "server.key").string(), PrivateKeyPem(leaf->key.get()), 0600, &error)) {
    return error;
  }
  return {};
}

PeerDriverProcess& SessionNetnsRig::StartDriver(const NetworkNamespace& ns, const std::string& name,
                                                std::vector<std::string> args, bool* started) {
  args.insert(args.begin(), {"--signal", server_->Url(), "--home", (dir_ / ("home-" + name)).string(),
                             "--private-tmp", "--seconds", "60"});
  drivers_.push_back(std::make_unique<PeerDriverProcess>());
  *started = drivers_.back()->Start(ns.name(), args);
  return *drivers_.back();
}

}  // namespace brennvale::testing
