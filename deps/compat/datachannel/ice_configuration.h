#pragma once

// The settings of a peer connection that its ICE transport reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

struct IceServer {
  enum class Type { Stun, Turn };
  enum class RelayType { TurnUdp, TurnTcp, TurnTls };

  IceServer() = default;
  // A STUN server.
  IceServer(std::string hostname, uint16_t port) : hostname(std::move(hostname)), port(port) {}
  // A TURN server.
  IceServer(std::string hostname, uint16_t port, std::string username, std::string password,
            RelayType relayType = RelayType::TurnUdp)
      : hostname(std::move(hostname)),
        port(port),
        type(Type::Turn),
        username(std::move(username)),
        password(std::move(password)),
        relayType(relayType) {}

  std::string hostname;
  uint16_t port = 0;  // 0: the default port of the server's kind
  Type type = Type::Stun;
  std::string username;
  std::string password;
  RelayType relayType = RelayType::TurnUdp;
};

struct ProxyServer {
  enum class Type { Http, Socks5 };
  Type type = Type::Http;
  std::string hostname;
  uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

enum class TransportPolicy { All, Relay };

struct Configuration {
  std::vector<IceServer> iceServers;
  std::optional<ProxyServer> proxyServer;
  // Gather host candidates on this address only.
  std::optional<std::string> bindAddress;
  TransportPolicy iceTransportPolicy = TransportPolicy::All;
  bool enableIceTcp = false;
  bool enableIceUdpMux = false;
  // UPnP port mapping (never with relay only); tests outside a network
  // namespace switch it off, since it sends SSDP discovery to the LAN.
  bool enableUpnp = true;
  bool disableAutoNegotiation = false;
  bool disableAutoGathering = false;
  uint16_t portRangeBegin = 1024;
  uint16_t portRangeEnd = 65535;
  std::optional<size_t> mtu;
  std::optional<size_t> maxMessageSize;
};

}  // namespace rtc
