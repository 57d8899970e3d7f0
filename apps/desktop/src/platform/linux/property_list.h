#pragma once

// Stand-in for the system's property-list reading and writing: XML property
// lists with dictionaries, arrays, strings, booleans, integers, reals, dates
// and data. Values this program does not interpret are kept as read.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brennvale::platform {

struct PlistValue {
  enum class Type { kString, kInteger, kReal, kBool, kDate, kData, kArray, kDict };
  Type type = Type::kString;
  std::string text;  // string, integer, real, date and data (base64) as written
  bool boolean = false;
  std::vector<PlistValue> array;
  // Dictionary entries in the order read or inserted, each key once
  // (parallel lists: a pair of an incomplete type cannot be stored here).
  std::vector<std::string> keys;
  std::vector<PlistValue> values;

  static PlistValue String(std::string s);
  static PlistValue Bool(bool b);
  static PlistValue Array(std::vector<PlistValue> items);
  static PlistValue Dict();

  const PlistValue* Find(const std::string& key) const;
  void Set(const std::string& key, PlistValue value);
};

// Parses an XML property list; nothing when it is not well formed.
std::optional<PlistValue> ParsePropertyList(const std::string& xml);
std::string SerializePropertyList(const PlistValue& root);

// Reads a file whose top-level value is a dictionary; nothing otherwise.
std::optional<PlistValue> ReadPropertyListDictionary(const std::filesystem::path& path);
// Writes through a temporary file and a rename; false on any failure.
bool WritePropertyListAtomically(const std::filesystem::path& path, const PlistValue& root);

}  // namespace brennvale::platform
