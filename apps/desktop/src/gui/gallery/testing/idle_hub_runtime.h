/*
 * Answers each connection check with the value that lets a request go on, while lookups come back
 * empty and the actions do nothing. It holds no state, so the answers stay the same in whatever
 * order and however often the calls come.
 */
#pragma once

// A session runtime for the gallery's request queue that connects nowhere:
// for tests of what the gallery does before any request runs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gui/gallery/hub_requests.h"

namespace brennvale::testing {

class IdleHubRuntime : public HubRequestRuntime {
 public:
  bool IsIdConnectionAllowed() const override { return true; }
  bool IpDirectOnly() const override { return false; }
  bool SignalingConnected() const override { return true; }
  bool PeerBeingDestroyed(const std::string&) const override { return false; }
  // No session is found even after AdoptHubSession or ConnectTo, as neither keeps what it is
  // given.
  std::shared_ptr<Session> FindRemoteSession(const std::string&) const override { return nullptr; }
  void AdoptHubSession(const std::shared_ptr<Session>&) override {}
  void ConnectTo(const std::string&, const std::string&, bool) override {}
  std::string RememberedPassword(const std::string&) const override { return {}; }
  // A file is refused, and TransferState below matches that by knowing no transfer.
  bool QueueFile(const std::shared_ptr<Session>&, const std::string&, uint32_t) override { return false; }
  std::optional<uint32_t> TransferState(const std::shared_ptr<Session>&, uint32_t) override { return std::nullopt; }
  void CloseSession(const std::string&) override {}
  bool IsLanReady() const override { return true; }
  bool LanConnectBusy() const override { return false; }
  void ConnectLanEndpoint(const std::string&, const std::string&, bool) override {}
  void ShowIdConnectionsOff() override {}
  void ShowLanNotReady() override {}
};

}  // namespace brennvale::testing
