// One ICE candidate line (RFC 8839 grammar, RFC 6544 tcptype) with its mid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rtc {

class Candidate {
 public:
  enum class Family { Unresolved, Ipv4, Ipv6 };
  enum class Type { Unknown, Host, ServerReflexive, PeerReflexive, Relayed };
  enum class TransportType { Unknown, Udp, TcpActive, TcpPassive, TcpSo, TcpUnknown };
  enum class ResolveMode { Simple, Lookup };

  Candidate() = default;
  // Accepts "candidate:..." with or without a leading "a="; throws
  // std::invalid_argument on a malformed line.
  explicit Candidate(std::string candidate, std::string mid = "");

  void hintMid(std::string mid);
  void changeAddress(std::string address, uint16_t port);
  // Simple only accepts numeric addresses; Lookup asks the system resolver.
  bool resolve(ResolveMode mode = ResolveMode::Simple);

  Type type() const { return type_; }
  TransportType transportType() const { return transport_type_; }
  uint32_t priority() const { return priority_; }
  uint32_t component() const { return component_; }
  const std::string& foundation() const { return foundation_; }
  std::string candidate() const;
  const std::string& mid() const { return mid_; }
  Family family() const { return family_; }
  bool isResolved() const { return family_ != Family::Unresolved; }
  std::optional<std::string> address() const;
  std::optional<uint16_t> port() const;
  std::optional<std::string> relatedAddress() const { return related_address_; }
  std::optional<uint16_t> relatedPort() const { return related_port_; }
  // Extension attributes other than raddr/rport/tcptype, in line order.
  const std::vector<std::pair<std::string, std::string>>& extensions() const { return extensions_; }

  operator std::string() const { return candidate(); }
  bool operator==(const Candidate& other) const;
  bool operator!=(const Candidate& other) const { return !(*this == other); }

 private:
  std::string foundation_;
  uint32_t component_ = 1;
  std::string transport_;  // as written: "UDP", "TCP"
  TransportType transport_type_ = TransportType::Unknown;
  uint32_t priority_ = 0;
  std::string address_;
  uint16_t port_ = 0;
  std::string type_text_;
  Type type_ = Type::Unknown;
  std::optional<std::string> related_address_;
  std::optional<uint16_t> related_port_;
  std::optional<std::string> tcp_type_;
  std::vector<std::pair<std::string, std::string>> extensions_;
  std::string mid_;
  Family family_ = Family::Unresolved;
};

}  // namespace rtc
