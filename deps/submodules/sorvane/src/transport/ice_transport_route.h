#pragma once

// Route texts and decisions of a selected ICE pair.

#include <agent.h>

#include <string>
#include <string_view>

namespace sorvane {

// Both addresses private to one site: RFC 1918, loopback or link-local IPv4
// (also IPv4-mapped), IPv6 loopback, unique-local or link-local, or global
// IPv6 in one /64.
bool IsPrivateAddressPair(std::string_view first, std::string_view second);

// "address:port", IPv6 addresses in brackets; empty for an invalid address.
std::string FormatCandidateEndpoint(const NiceAddress& address);
// Numeric address without port.
std::string FormatCandidateAddress(const NiceAddress& address);

const char* CandidateTypeName(NiceCandidateType type);
const char* CandidateTransportName(NiceCandidateTransport transport);

// "UDP", "TCP" or "TLS"; empty for a value the library does not define.
const char* RelayTransportName(NiceRelayType type);
// How a local relayed candidate reaches its TURN server, as the library
// reports it; empty for any other candidate.
std::string LocalRelayTransport(const NiceCandidate& local);

}  // namespace sorvane
