#include "testing/signal_netns_rig.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "certificate_factory/certificate_factory.h"

namespace brennvale::testing {

using brennvale::certificates::CertificatePem;
using brennvale::certificates::CertificateRequest;
using brennvale::certificates::CreateCertificate;
using brennvale::certificates::KeyAndCertificate;
using brennvale::certificates::PrivateKeyPem;
using brennvale::certificates::WriteTextFile;

std::string SignalNetnsRig::Start(const SignalNetnsOptions& options) {
  const std::filesystem::path base =
      std::filesystem::is_directory("/var/tmp") ? std::filesystem::path("/var/tmp") : std::filesystem::current_path();
  dir_ = base / (options.dir_stem + "_" + std::to_string(getpid()));
  std::error_code error_code;
  std::filesystem::remove_all(dir_, error_code);
  if (!std::filesystem::create_directories(dir_ / "empty-cert-dir", error_code)) return "cannot create " + dir_.string();

  const std::string net = "10." + std::to_string(options.subnet) + ".";
  server_address_ = net + "1.1";
  host_address_ = net + "1.2";
  controller_address_ = net + "2.2";
  const std::string controller_gateway = net + "2.1";
  server_ns_ = std::make_unique<NetworkNamespace>(options.server_ns);
  host_ns_ = std::make_unique<NetworkNamespace>(options.host_ns);
  controller_ns_ = std::make_unique<NetworkNamespace>(options.controller_ns);
  if (!server_ns_->ok() || !host_ns_->ok() || !controller_ns_->ok()) return "ip netns add failed";
  if (!LinkNamespaces(*server_ns_, "wan0", server_address_ + "/24", *host_ns_, "lan0", host_address_ + "/24") ||
      !LinkNamespaces(*server_ns_, "wan1", controller_gateway + "/24", *controller_ns_, "lan0",
                      controller_address_ + "/24")) {
    return "veth links failed";
  }
  if (!server_ns_->Sysctl("net.ipv4.ip_forward", "1") ||
      !host_ns_->Ip({"route", "add", "default", "via", server_address_}) ||
      !controller_ns_->Ip({"route", "add", "default", "via", controller_gateway})) {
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

  SignalServerOptions server_options;
  server_options.host = server_address_;
  server_options.cert_path = (dir_ / "server.pem").string();
  server_options.key_path = (dir_ / "server.key").string();
  server_options.extra_args = {"--stun", "stun:" + server_address_ + ":3478"};
  server_options.extra_args.insert(server_options.extra_args.end(), options.server_args.begin(),
                                   options.server_args.end());
  server_ = std::make_unique<SignalServerProcess>(server_options);
  // The server's process is started from a thread inside its namespace.
  std::string error;
  bool started = false;
  server_ns_->Run([&] { started = server_->Start(&error); });
  return started ? std::string() : "signalling server: " + error;
}

SignalNetnsRig::~SignalNetnsRig() {
  if (server_) server_->Stop();
  server_.reset();
  delay_.reset();
  controller_ns_.reset();
  host_ns_.reset();
  server_ns_.reset();
  trust_dir_.reset();
  trust_file_.reset();
  if (getenv("SV_KEEP_TEST_LOGS")) {
    std::printf("test logs kept in %s\n", dir_.c_str());
  } else if (!dir_.empty()) {
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
  }
}

std::string SignalNetnsRig::MakeCertificates() {
  std::string error;
  CertificateRequest ca_request;
  ca_request.common_name = "Brennvale Netns Test CA";
  ca_request.is_ca = true;
  std::optional<KeyAndCertificate> ca = CreateCertificate(ca_request, nullptr, &error);
  if (!ca) return error;
  CertificateRequest leaf_request;
  leaf_request.common_name = server_address_;
  leaf_request.ip_addresses = {server_address_};
  std::optional<KeyAndCertificate> leaf = CreateCertificate(leaf_request, &*ca, &error);
  if (!leaf) return error;
  if (!WriteTextFile((dir_ / "ca.pem").string(), CertificatePem(ca->cert.get()), 0644, &error) ||
      !WriteTextFile((dir_ / "server.pem").string(), CertificatePem(leaf->cert.get()), 0644, &error) ||
      !WriteTextFile((dir_ / "server.key").string(), PrivateKeyPem(leaf->key.get()), 0600, &error)) {
    return error;
  }
  return {};
}

}  // namespace brennvale::testing
