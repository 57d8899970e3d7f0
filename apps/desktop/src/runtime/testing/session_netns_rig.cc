#include "runtime/testing/session_netns_rig.h"

#include <utility>

namespace brennvale::testing {

using sorvane::testing::PeerDriverProcess;

std::string SessionNetnsRig::Start(const SessionNetnsOptions& options) {
  SignalNetnsOptions net_options;
  net_options.dir_stem = "bv_session_netns";
  net_options.link_delay = options.link_delay;
  if (std::string error = net_.Start(net_options); !error.empty()) return error;
  driver_bin_ = std::make_unique<ScopedEnv>("SORVANE_PEER_DRIVER_BIN", BV_SESSION_RUNTIME_DRIVER_PATH);
  return {};
}

SessionNetnsRig::~SessionNetnsRig() = default;

PeerDriverProcess& SessionNetnsRig::StartDriver(const NetworkNamespace& ns, const std::string& name,
                                                std::vector<std::string> args, bool* started) {
  args.insert(args.begin(), {"--signal", server().Url(), "--home", (dir() / ("home-" + name)).string(),
                             "--private-tmp", "--seconds", "60"});
  drivers_.push_back(std::make_unique<PeerDriverProcess>());
  *started = drivers_.back()->Start(ns.name(), args);
  return *drivers_.back();
}

PeerDriverProcess& SessionNetnsRig::StartWindowDriver(const NetworkNamespace& ns, const std::string& name,
                                                      std::vector<std::string> args, bool* started) {
  ScopedEnv window_bin("SORVANE_PEER_DRIVER_BIN", BV_SESSION_WINDOW_DRIVER_PATH);
  return StartDriver(ns, name, std::move(args), started);
}

}  // namespace brennvale::testing
