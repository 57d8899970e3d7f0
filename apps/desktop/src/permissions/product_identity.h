#pragma once

// The product's identifiers, in one place.

#include <array>
#include <string_view>

namespace brennvale {

inline constexpr std::string_view kBundleIdentifier = "net.brennvale.app";
// Identifiers this and earlier releases were published under, whose
// permission decisions a migration may reset.
inline constexpr std::array<std::string_view, 6> kLegacyBundleIdentifiers = {
    "net.brennvale.app",     "net.brennvale.desktop", "net.brennvale.Brennvale",
    "com.brennvale.app",     "com.brennvale.desktop", "app.tolvaren.desktop",
};

}  // namespace brennvale
