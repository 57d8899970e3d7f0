#include "datachannel/candidate.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace rtc {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

template <typename T>
bool ParseNumber(std::string_view text, size_t max_digits, T& out) {
  if (text.empty() || text.size() > max_digits) return false;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > std::numeric_limits<T>::max())
    return false;
  out = static_cast<T>(value);
  return true;
}

bool IsIceChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
}

Candidate::Family NumericFamily(const std::string& address) {
  in6_addr buffer;
  if (inet_pton(AF_INET, address.c_str(), &buffer) == 1) return Candidate::Family::Ipv4;
  if (inet_pton(AF_INET6, address.c_str(), &buffer) == 1) return Candidate::Family::Ipv6;
  return Candidate::Family::Unresolved;
}

[[noreturn]] void Malformed(const std::string& line) {
  throw std::invalid_argument("Invalid candidate format: \"" + line + "\"");
}

}  // namespace

Candidate::Candidate(std::string candidate, std::string mid) : mid_(std::move(mid)) {
  std::string_view line = candidate;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  if (line.substr(0, 2) == "a=") line.remove_prefix(2);
  if (line.substr(0, 10) == "candidate:") line.remove_prefix(10);

  std::vector<std::string_view> tokens;
  while (!line.empty()) {
    size_t space = line.find(' ');
    std::string_view token = line.substr(0, space);
    if (!token.empty()) tokens.push_back(token);
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  if (tokens.size() < 8 || tokens[6] != "typ") Malformed(candidate);

  foundation_ = std::string(tokens[0]);
  if (foundation_.size() > 32 || !std::all_of(foundation_.begin(), foundation_.end(), IsIceChar))
    Malformed(candidate);
  if (!ParseNumber(tokens[1], 3, component_) || component_ < 1 || component_ > 256) Malformed(candidate);
  transport_ = std::string(tokens[2]);
  if (!ParseNumber(tokens[3], 10, priority_)) Malformed(candidate);
  address_ = std::string(tokens[4]);
  if (!ParseNumber(tokens[5], 5, port_)) Malformed(candidate);
  type_text_ = std::string(tokens[7]);
  if (type_text_ == "host") type_ = Type::Host;
  else if (type_text_ == "srflx") type_ = Type::ServerReflexive;
  else if (type_text_ == "prflx") type_ = Type::PeerReflexive;
  else if (type_text_ == "relay") type_ = Type::Relayed;

  // The rest are name/value pairs.
  if ((tokens.size() - 8) % 2 != 0) Malformed(candidate);
  for (size_t i = 8; i + 1 < tokens.size(); i += 2) {
    std::string_view name = tokens[i], value = tokens[i + 1];
    if (name == "raddr") {
      related_address_ = std::string(value);
    } else if (name == "rport") {
      uint16_t port = 0;
      if (!ParseNumber(value, 5, port)) Malformed(candidate);
      related_port_ = port;
    } else if (name == "tcptype") {
      tcp_type_ = std::string(value);
    } else {
      extensions_.emplace_back(name, value);
    }
  }

  if (EqualsNoCase(transport_, "UDP")) {
    transport_type_ = TransportType::Udp;
  } else if (EqualsNoCase(transport_, "TCP")) {
    transport_type_ = TransportType::TcpUnknown;
    if (tcp_type_ == "active") transport_type_ = TransportType::TcpActive;
    else if (tcp_type_ == "passive") transport_type_ = TransportType::TcpPassive;
    else if (tcp_type_ == "so") transport_type_ = TransportType::TcpSo;
  }
  family_ = NumericFamily(address_);
}

void Candidate::hintMid(std::string mid) {
  if (mid_.empty()) mid_ = std::move(mid);
}

void Candidate::changeAddress(std::string address, uint16_t port) {
  address_ = std::move(address);
  port_ = port;
  family_ = NumericFamily(address_);
}

bool Candidate::resolve(ResolveMode mode) {
  if (isResolved()) return true;
  if (mode != ResolveMode::Lookup || address_.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* result = nullptr;
  if (getaddrinfo(address_.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  char text[INET6_ADDRSTRLEN] = {};
  bool found = false;
  for (addrinfo* ai = result; ai && !found; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      found = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
    } else if (ai->ai_family == AF_INET6) {
      found = inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text);
    }
  }
  freeaddrinfo(result);
  if (found) changeAddress(text, port_);
  return found;
}

std::optional<std::string> Candidate::address() const {
  if (address_.empty()) return std::nullopt;
  return address_;
}

std::optional<uint16_t> Candidate::port() const {
  if (address_.empty()) return std::nullopt;
  return port_;
}

std::string Candidate::candidate() const {
  std::ostringstream out;
  out << "candidate:" << foundation_ << ' ' << component_ << ' ' << transport_ << ' ' << priority_ << ' '
      << address_ << ' ' << port_ << " typ " << type_text_;
  if (related_address_) out << " raddr " << *related_address_;
  if (related_port_) out << " rport " << *related_port_;
  if (tcp_type_) out << " tcptype " << *tcp_type_;
  for (const auto& [name, value] : extensions_) out << ' ' << name << ' ' << value;
  return out.str();
}

bool Candidate::operator==(const Candidate& other) const {
  return foundation_ == other.foundation_ && component_ == other.component_ &&
         EqualsNoCase(transport_, other.transport_) && address_ == other.address_ && port_ == other.port_ &&
         type_ == other.type_;
}

}  // namespace rtc
