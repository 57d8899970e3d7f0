/*
 * Frames clipboard file messages and converts offer lists to and from JSON text. BuildFileMessage
 * writes the header without checking limits, while ParseFileMessage refuses bytes that break them.
 * SerializeOfferList and ParseOfferList share the same caps and IsValidOfferName, and one bad
 * entry makes either return nothing rather than a shortened list.
 */
#include "clipboard/clipboard_file_messages.h"

#include <nlohmann/json.hpp>

#include <set>

namespace brennvale::clipboard {
namespace {

using nlohmann::json;

// The parser stores -1 as a signed number and 1.5 as a float, so both fail here and the later
// get<uint64_t>() never converts them.
bool IsUnsigned(const json& value) { return value.is_number_unsigned(); }

}  // namespace

std::string BuildFileMessage(FileMessageType type, uint32_t offer_id, std::string_view payload) {
  std::string out;
  out.reserve(kFileMessageHeaderBytes + payload.size());
  out.push_back(static_cast<char>(type));
  // Shifting puts the low byte first on any host: 0x01020304 goes out as 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((offer_id >> shift) & 0xFF));
  out.append(payload);
  return out;
}

std::optional<FileMessage> ParseFileMessage(std::string_view bytes) {
  if (bytes.size() < kFileMessageHeaderBytes || bytes.size() > kMaxFileMessageBytes) return std::nullopt;
  FileMessage message;
  // Kept as a raw number because values outside the enum parse too; callers must handle them.
  message.type = static_cast<uint8_t>(bytes[0]);
  // The step through uint8_t keeps byte 0xFF at 255 where char is signed, instead of spreading
  // ones into the higher id bytes.
  for (int i = 0; i < 4; ++i) message.offer_id |= uint32_t{static_cast<uint8_t>(bytes[1 + i])} << (8 * i);
  if (message.offer_id == 0) return std::nullopt;
  message.payload = bytes.substr(kFileMessageHeaderBytes);
  return message;
}

bool IsControlFileMessage(std::string_view bytes) {
  if (bytes.size() != kFileMessageHeaderBytes) return false;
  const auto type = static_cast<uint8_t>(bytes[0]);
  return type == static_cast<uint8_t>(FileMessageType::Withdrawn) ||
         type == static_cast<uint8_t>(FileMessageType::Declined);
}

bool IsValidOfferName(std::string_view name) {
  if (name.empty() || name.size() > kMaxOfferNameBytes || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the search set; without it the view would end before
  // it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::string> SerializeOfferList(const std::vector<OfferedFile>& files) {
  if (files.empty() || files.size() > kMaxOfferFiles) return std::nullopt;
  json list = json::array();
  for (const OfferedFile& file : files) {
    if (file.id == 0 || !IsValidOfferName(file.name) || file.size >= kMaxOfferFileSize) return std::nullopt;
    // Object keys come out sorted and the dump has no spaces.
    list.push_back({{"id", file.id}, {"name", file.name}, {"size", file.size}});
  }
  std::string text;
  try {
    text = list.dump();
  } catch (const json::exception&) {
    return std::nullopt;  // a name that is not UTF-8
  }
  if (text.size() > kMaxOfferListBytes) return std::nullopt;
  return text;
}

std::optional<std::vector<OfferedFile>> ParseOfferList(std::string_view text) {
  if (text.size() > kMaxOfferListBytes) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which is_array() then rejects.
  const json list = json::parse(text, nullptr, false);
  if (!list.is_array() || list.empty() || list.size() > kMaxOfferFiles) return std::nullopt;
  std::vector<OfferedFile> files;
  std::set<uint32_t> ids;
  uint64_t sum = 0;
  for (const json& entry : list) {
    if (!entry.is_object()) return std::nullopt;
    const auto id = entry.find("id");
    const auto name = entry.find("name");
    const auto size = entry.find("size");
    if (id == entry.end() || name == entry.end() || size == entry.end()) return std::nullopt;
    if (!IsUnsigned(*id) || !IsUnsigned(*size) || !name->is_string()) return std::nullopt;
    const uint64_t id_value = id->get<uint64_t>();
    const uint64_t size_value = size->get<uint64_t>();
    const std::string& name_value = name->get_ref<const std::string&>();
    // The range check comes before the cast, which would cut 4294967296 down to 0. A failed insert
    // means a repeated id.
    if (id_value == 0 || id_value > UINT32_MAX || !ids.insert(static_cast<uint32_t>(id_value)).second) {
      return std::nullopt;
    }
    // An unsigned sum that wraps ends up smaller than before: two sizes of 2^63-1 give 2^64-2, and
    // a third wraps it to 2^63-3.
    if (size_value >= kMaxOfferFileSize || sum + size_value < sum || !IsValidOfferName(name_value)) {
      return std::nullopt;
    }
    sum += size_value;
    files.push_back({static_cast<uint32_t>(id_value), name_value, size_value});
  }
  return files;
}

}  // namespace brennvale::clipboard
