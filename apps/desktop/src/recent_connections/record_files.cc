// Record files: the version 4 JSON form, the older versions still read (and
// rewritten once their enciphered password is in the credential store), the
// legacy file-name records, and the credential state kept in each file.

#include <fstream>
#include <stdexcept>

#include "lan/endpoints.h"
#include "logging/app_logger.h"
#include "recent_connections/thumbnail.h"
#include "remote_action/remote_action.h"
#include "trust/credential_store.h"
#include "trust/saved_passwords.h"

namespace brennvale {
namespace fs = std::filesystem;
namespace cs = credential_store;
using nlohmann::json;

namespace {

bool IsHex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string StringOr(const json& object, const char* key, const std::string& fallback) {
  auto it = object.find(key);
  return it == object.end() ? fallback : it->get<std::string>();
}

bool IsHostNameRecord(const ConnectionRecord& record) {
  return !record.address.empty() && lan::IsValidHostName(record.address);
}

// The file's old modification time, when it can still be read.
std::optional<fs::file_time_type> TimeOf(const fs::path& path) {
  std::error_code error;
  const fs::file_time_type time = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  return time;
}

}  // namespace

bool Thumbnail::ReadRecord(const fs::path& path, ConnectionRecord& record, ReadMode mode) {
  json document;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    document = json::parse(in, nullptr, false);
  }
  if (document.is_discarded() || !document.is_object()) return false;
  try {
    record.remote_id = StringOr(document, "remote_id", "");
    if (record.remote_id != path.stem().string() || path.extension() != ".json") return false;
    const std::string& key = record.remote_id;
    auto store = document.find("credential_store");
    if (store != document.end() && store->is_string() && store->get_ref<const std::string&>() == "delete") {
      if (!IsDeviceId(key) && !IsLanRecordKey(key)) return false;
      if (mode == ReadMode::Maintain) {
        if (cs::Delete(cs::SecretKind::kConnection, ConnectionAccount(key)) &&
            unlock::ForgetSavedPassword(UnlockHistoryAccount(key))) {
          std::error_code error;
          fs::remove(path, error);
        }
        return false;
      }
      if (mode == ReadMode::Peek) {
        record.remember = true;
        return true;
      }
      return false;
    }
    const std::string kind = StringOr(document, "kind", "cloud_id");
    record.host_name = StringOr(document, "host_name", "");
    record.platform = static_cast<int>(ParsePlatformName(StringOr(document, "platform", "unknown")));

    if (kind == "incoming_lan" || kind == "incoming_cloud") {
      record.is_lan = kind == "incoming_lan";
      record.controller_id = document.at("controller_id").get<std::string>();
      const json& connected = document.at("connected_at");
      if (!connected.is_number_integer()) return false;
      if (connected.is_number_unsigned() && connected.get<uint64_t>() > INT64_MAX) return false;
      if (connected.get<int64_t>() < 1) return false;
      record.connected_at = connected.get<int64_t>();
      if (!IsIncomingRecordKey(key)) return false;
      return key == ControllerHistoryKey(record.controller_id, record.is_lan);
    }
    if (kind == "lan_direct") {
      const json& lan = document.at("lan");
      record.address = lan.at("address").get<std::string>();
      const json& port = lan.at("port");
      // Whole numbers only: a fraction would be cut to another port.
      if (!port.is_number_integer()) return false;
      const int64_t port_value = port.is_number_unsigned() && port.get<uint64_t>() > 65535 ? 65536 : port.get<int64_t>();
      // The host key of the last connection, for IP addresses as for host
      // names: the pin that tells a changed key from a new host.
      record.spki_sha256.clear();
      if (auto pin = document.find("spki_sha256");
          pin != document.end() && pin->is_string() && IsHex64(pin->get_ref<const std::string&>())) {
        record.spki_sha256 = pin->get<std::string>();
      }
      if (!IsLanRecordKey(key)) return false;
      if (port_value < 1 || port_value > 65535) return false;
      record.port = static_cast<int32_t>(port_value);
      if (key != LanEndpointKey(record.address, record.port)) {
        auto device = lan.find("device_id");
        if (device == lan.end() || !device->is_string() || device->get_ref<const std::string&>().size() != 32 ||
            key != "lan-" + HashHistoryKey("lan_direct/" + device->get<std::string>())) {
          return false;
        }
      }
      if (record.address.empty()) return false;
      if (lan::IsValidHostName(record.address)) {
        try {
          if (lan::ParseDialEndpoint(record.address, record.port).host != record.address) return false;
        } catch (const std::runtime_error&) {
          return false;
        }
      } else if (!lan::IsValidAddress(record.address)) {
        return false;
      }
    } else if (kind != "cloud_id" || !IsDeviceId(key)) {
      return false;
    }
    bool reject = false;
    if (!ReadCredentials(path, document, record, mode, reject) && reject) return false;
  } catch (const json::exception&) {
    return false;
  }
  std::error_code error;
  const fs::path preview = path.parent_path() / (record.remote_id + ".png");
  if (save_previews && fs::is_regular_file(preview, error)) record.preview_path = preview.string();
  return true;
}

// Sets `reject` when the mode must refuse the record.
bool Thumbnail::ReadCredentials(const fs::path& path, json& document, ConnectionRecord& record, ReadMode mode,
                                bool& reject) {
  const std::string& key = record.remote_id;
  const bool host_name = IsHostNameRecord(record);
  const std::string store = StringOr(document, "credential_store", "");
  int64_t version = 0;
  if (auto it = document.find("version"); it != document.end()) {
    // A fraction or a huge float is a type mismatch, not a version.
    if (!it->is_number_integer()) throw json::type_error::create(302, "version is not an integer", nullptr);
    version = it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX ? INT64_MAX : it->get<int64_t>();
  }
  if (version < 4) {
    std::string enciphered = StringOr(document, "password", "");
    if (host_name) {
      enciphered.clear();
      auto domain = document.find("domain_credential");
      if (domain != document.end()) {
        if (domain->is_object() && domain->value("version", json()) == 1 &&
            domain->value("target", json()) == key && domain->contains("spki_sha256") &&
            (*domain)["spki_sha256"].is_string() && IsHex64((*domain)["spki_sha256"].get<std::string>())) {
          record.spki_sha256 = (*domain)["spki_sha256"].get<std::string>();
          enciphered = StringOr(*domain, "password", "");
        } else if (mode == ReadMode::Strict) {
          reject = true;
          return false;
        }
      }
    }
    record.remember = !enciphered.empty();
    if (mode == ReadMode::Peek || mode == ReadMode::Rebind || enciphered.empty()) return true;
    record.password = DecryptLegacyPassword(enciphered);
    record.remember = HasValidPassword(record);
    if (!record.remember) {
      cs::SecureErase(record.password);
      record.password.clear();
      if (mode == ReadMode::Strict) reject = true;
      return !reject;
    }
    if ((mode == ReadMode::Load || mode == ReadMode::Maintain) && StorePassword(ConnectionAccount(key), record)) {
      document["version"] = 4;
      document["credential_store"] = "system";
      if (host_name) document["spki_sha256"] = record.spki_sha256;
      document.erase("password");
      document.erase("domain_credential");
      WriteJsonAtomically(path, document, TimeOf(path), 0);
    }
    return true;
  }
  if (store == "forget") {
    record.remember = mode == ReadMode::Peek;
    if (mode == ReadMode::Maintain && cs::Delete(cs::SecretKind::kConnection, ConnectionAccount(key))) {
      document.erase("credential_store");
      WriteJsonAtomically(path, document, TimeOf(path), 0);
    }
    return true;
  }
  if (store == "system") {
    if (mode == ReadMode::Maintain || mode == ReadMode::Peek || mode == ReadMode::Rebind) {
      record.remember = true;
      return true;
    }
    record.remember = LoadPassword(ConnectionAccount(key), record);
    if (!record.remember && mode == ReadMode::Strict) reject = true;
    return !reject;
  }
  return true;
}

bool Thumbnail::WriteRecord(ConnectionRecord& record, std::optional<fs::file_time_type> file_time,
                            CredentialMode mode) {
  json document = {{"version", 4},
                   {"remote_id", record.remote_id},
                   {"host_name", record.host_name},
                   {"platform", PlatformName(record.platform < 0 ? 0u : static_cast<uint32_t>(record.platform))}};
  const fs::path path = PathOf(record.remote_id + ".json");
  if (!record.controller_id.empty()) {
    document["kind"] = record.is_lan ? "incoming_lan" : "incoming_cloud";
    document["controller_id"] = record.controller_id;
    document["connected_at"] = record.connected_at;
    return WriteJsonAtomically(path, document, file_time, record.connected_at);
  }
  document["kind"] = record.address.empty() ? "cloud_id" : "lan_direct";
  document["lan"] = {{"address", record.address}, {"port", record.port}};
  if (!record.address.empty() && IsHex64(record.spki_sha256)) document["spki_sha256"] = record.spki_sha256;
  const std::string account = ConnectionAccount(record.remote_id);
  bool stored_now = false;
  if (record.remember) {
    // A password for a host name is bound to the host's key.
    if (IsHostNameRecord(record) && !IsHex64(record.spki_sha256)) return false;
    if (StorePassword(account, record)) {
      document["credential_store"] = "system";
      stored_now = true;
    } else if (mode == CredentialMode::Fresh) {
      BV_LOG_WARN("Could not remember connection password in the system credential store");
      document["credential_store"] = "forget";
    } else {
      return false;
    }
  } else if (mode == CredentialMode::Replace) {
    document["credential_store"] = "forget";
    if (!WriteJsonAtomically(path, document, file_time, 0)) return false;
    if (!cs::Delete(cs::SecretKind::kConnection, account)) return true;
    document.erase("credential_store");
  }
  if (WriteJsonAtomically(path, document, file_time, 0)) return true;
  if (mode == CredentialMode::Fresh && stored_now) cs::Delete(cs::SecretKind::kConnection, account);
  return false;
}

bool Thumbnail::ParseLegacyName(const std::string& name, ConnectionRecord& record) const {
  if (!IsLegacyName(name)) return false;
  record.remote_id = name.substr(0, 9);
  record.remember = name[9] == 'Y';
  const size_t at = record.remember ? name.find('@', 10) : std::string::npos;
  record.host_name = name.substr(10, at == std::string::npos ? std::string::npos : at - 10);
  if (!record.remember) return true;
  if (at == std::string::npos) return false;
  record.password = DecryptLegacyPassword(std::string_view(name).substr(at + 1));
  return HasValidPassword(record);
}

}  // namespace brennvale
