#pragma once

// Clipboard file messages on the "clipboard_files" stream: a type byte, a
// little-endian offer id (never 0) and a payload; and the offer list, the
// compact JSON array of {"id", "name", "size"} that a new offer carries.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brennvale::clipboard {

enum class FileMessageType : uint8_t {
  Request = 2,      // receiver to sender: send the files of this offer
  Data = 3,         // sender to receiver: one file-channel data frame
  Feedback = 4,     // receiver to sender: one feedback record
  Withdrawn = 5,    // sender to receiver
  Declined = 6,     // receiver to sender: declined or receive aborted
  AllReceived = 7,  // receiver to sender
  Offer = 8,        // sender to receiver: the offer list
  SenderFailed = 9,
};

inline constexpr size_t kFileMessageHeaderBytes = 5;
inline constexpr size_t kMaxFileMessageBytes = 66560;
inline constexpr size_t kMaxOfferFiles = 128;
inline constexpr size_t kMaxOfferListBytes = 60000;
inline constexpr size_t kMaxOfferNameBytes = 240;
inline constexpr uint64_t kMaxOfferFileSize = uint64_t{1} << 63;  // sizes are below this

struct FileMessage {
  uint8_t type = 0;
  uint32_t offer_id = 0;
  std::string_view payload;  // points into the parsed bytes
};

std::string BuildFileMessage(FileMessageType type, uint32_t offer_id, std::string_view payload = {});
// Nothing when shorter than the header, longer than the limit or with offer id 0.
std::optional<FileMessage> ParseFileMessage(std::string_view bytes);
// A control message: exactly the header, type 5 or 6. These go out even
// while sync is off so that the peer learns of withdrawals and aborts.
bool IsControlFileMessage(std::string_view bytes);

struct OfferedFile {
  uint32_t id = 0;
  std::string name;
  uint64_t size = 0;
  bool operator==(const OfferedFile&) const = default;
};

// A file name as an offer may carry it: 1 to 240 bytes, not "." or "..",
// no "/", "\\" or NUL.
bool IsValidOfferName(std::string_view name);
// Compact JSON with sorted keys; nothing when the list breaks a rule.
std::optional<std::string> SerializeOfferList(const std::vector<OfferedFile>& files);
// Nothing unless the text is at most 60000 bytes of JSON: an array of 1 to
// 128 objects with unique ids of 1 to 2^32-1, valid names and sizes below
// 2^63 whose sum fits in 64 bits.
std::optional<std::vector<OfferedFile>> ParseOfferList(std::string_view text);

}  // namespace brennvale::clipboard
