#pragma once

// Formatting and list helpers that fill the main windows' panels: the
// trusted-devices rows, the host's list of connected controllers, and the
// clipboard and file-transfer notices. The stream windows do not use them.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brennvale {

// A trusted device as its row needs it; a controller's user ID is "C-"
// followed by its device ID.
struct TrustRecord {
  std::string device_id;
  std::string name;
  std::string user_id;
};

// Leading text, device ID, shown name, short ID, an empty text.
using TrustRow = std::array<std::string, 5>;
// Remote ID and display name of a connected controller.
using PairRow = std::pair<std::string, std::string>;

TrustRow BuildTrustRow(const TrustRecord& record, const std::string& leading);
// The model is replaced only when a row changed; true when it was.
bool ReconcilePairRows(std::vector<PairRow>& model, const std::vector<PairRow>& pairs);
// The position of `selected` in `list`; a selection that is no longer
// listed moves to the first entry, an empty list clears it.
size_t SelectedIndexInList(const std::vector<std::string>& list, std::string& selected);
// A source text in the given language.
std::string LocalizedSharedText(const std::string& source, int32_t language);
std::string FormatByteSize(uint64_t bytes);

}  // namespace brennvale
