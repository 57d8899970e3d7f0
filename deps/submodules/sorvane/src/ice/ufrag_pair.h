#pragma once

// The byte string both peers derive from the ICE ufrags of a session: the
// key-exporter context of the punch keys and the source of the session tag.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace sorvane::punch {

// Exporter label of the punch keys: 29 characters, the same on every peer of
// this system and unlike any label a published standard uses.
inline constexpr std::string_view kPunchKeyExporterLabel = "EXPORTER-brennvale-udp-punch1";
static_assert(kPunchKeyExporterLabel.size() == 29);

// Offerer ufrag then answerer ufrag, each as a 2-byte big-endian length and
// its bytes; empty when a fragment is not 1..256 bytes or holds a blank/NUL.
std::vector<uint8_t> EncodeUfragPair(std::string_view offerer_ufrag, std::string_view answerer_ufrag);

// First 16 bytes of SHA-256 over the bytes; 16 zero bytes for empty input.
std::array<uint8_t, 16> SessionTagOf(std::span<const uint8_t> bytes);

}  // namespace sorvane::punch
