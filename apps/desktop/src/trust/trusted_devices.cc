/*
 * Keeps the list of device keys this installation trusts and the Ed25519 key that proves its own
 * identity. The constructor loads or creates both: the list has its own file, while the private
 * key sits in the identity document edited through UpdateDeviceIdentity. Add and Remove change a
 * copy of the list, save it and only then swap it in, all under the mutex. CreateProof signs a
 * challenge nonce, and VerifyProof checks such a proof on the other side. Whether the proven key
 * is trusted is a separate question, answered by IsTrusted.
 */
#include "trust/trusted_devices.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <stdexcept>

#include "shell/private_file_store.h"
#include "trust/device_identity_store.h"
#include "trust/hex.h"
#include "trust/secret_wipe.h"

namespace brennvale {
namespace {

constexpr char kInvalid[] = "Invalid or unavailable trusted device identity";
constexpr char kRestrictedMissing[] =
    "Trusted device list is missing while restrictions are enabled; restore the original configuration";
constexpr char kListMissing[] = "Trusted device list is missing from an existing installation; restore the original list";
constexpr char kPersistentKeyMissing[] = "Persistent device signing key is missing; restore the original identity";
constexpr char kKeyMissing[] = "Device signing key is missing from an existing installation; restore the original identity";
constexpr char kIdentityDisappeared[] = "Device identity disappeared during initialization";

// lstat looks at the entry itself, so a dangling symbolic link still counts as an existing list.
bool ExistsNoFollow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

// The form of a 32-byte value as text. Allowing lowercase only gives each key a single spelling,
// which matters because the text is the map key.
bool IsLowerHex64(std::string_view text) { return text.size() == 64 && trust::IsLowerHex(text); }

bool IsValidLabel(std::string_view text) {
  // The limit counts bytes, not characters. An empty label is valid.
  if (text.size() > kMaxLabelBytes) return false;
  // Unsigned matters: where char is signed, bytes from 0x80 up would be negative, fall below 0x20
  // and rule out all non-ASCII names.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool IsValidTrustedDevice(const TrustedDevice& device) {
  return IsLowerHex64(device.public_key) && IsValidLabel(device.name) && IsValidLabel(device.device_id);
}

void TrustedDevices::KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

TrustedDevices::TrustedDevices(const std::filesystem::path& store_folder,
                               const std::filesystem::path& old_identity_folder, bool restricted)
    : devices_path_(store_folder / kTrustedDevicesFile) {
  PrivateFileStore::EnsureDirectory(store_folder);
  const bool list_existed = ExistsNoFollow(devices_path_);
  // Stops before anything is created; going on would replace the missing list with a new empty
  // one.
  if (!list_existed && restricted) throw std::runtime_error(kRestrictedMissing);

  DeviceMap devices;
  std::string migrated_key;
  // Locals are destroyed in reverse order, so the guard has to be declared after the string it
  // covers.
  trust::WipeOnExit wipe_migrated(migrated_key);
  if (list_existed) {
    std::vector<uint8_t> bytes = PrivateFileStore::Read(devices_path_);
    trust::WipeOnExit wipe_bytes(bytes);
    nlohmann::json document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    trust::WipeOnExit wipe_document(document);
    if (document.is_discarded() || !document.is_object()) throw std::runtime_error(kInvalid);
    // at and get_ref throw when a member is missing or has another type, so a damaged list ends
    // construction and is not taken for an empty one.
    const nlohmann::json& version = document.at("version");
    if (!version.is_number_integer() || (version != 1 && version != 2)) throw std::runtime_error(kInvalid);
    const auto& list = document.at("devices").get_ref<const nlohmann::json::array_t&>();
    if (list.size() > kMaxTrustedDevices) throw std::runtime_error(kInvalid);
    // Version 1 stored the private key beside the devices. It is taken out here for the identity
    // document; a version 2 list that still has one is refused.
    if (version == 1) {
      std::string& key = document.at("private_key").get_ref<std::string&>();
      if (!IsLowerHex64(key)) throw std::runtime_error(kInvalid);
      migrated_key = key;
      trust::Wipe(key);
    } else if (document.contains("private_key")) {
      throw std::runtime_error(kInvalid);
    }
    for (const nlohmann::json& element : list) {
      TrustedDevice device{element.at("public_key").get<std::string>(), element.at("name").get<std::string>(),
                           element.at("device_id").get<std::string>()};
      if (!IsValidTrustedDevice(device)) throw std::runtime_error(kInvalid);
      // emplace reports false for a key already present, so a list naming the same key twice is
      // rejected.
      if (!devices.emplace(device.public_key, device).second) throw std::runtime_error(kInvalid);
    }
  }

  // First of two identity updates on a new installation: the marker is set to false here, the list
  // is saved, and the second update sets it to true. If a start breaks off between them, the next
  // one finds an identity, no list and a false marker, and may create the list again.
  UpdateDeviceIdentity(store_folder, [&](nlohmann::json& document, bool identity_existed) {
    bool old_found = false;
    if (identity_existed) {
      if (!document.contains("trust_private_key")) throw std::runtime_error(kPersistentKeyMissing);
      if (!list_existed) {
        const auto marker = document.find("trusted_devices_initialized");
        // Only an explicit false allows a missing list. A marker that is absent, true or not a
        // boolean means that a list once existed and is now lost.
        const bool marked_false = marker != document.end() && marker->is_boolean() && !marker->get<bool>();
        if (!marked_false) throw std::runtime_error(kListMissing);
      }
    } else if (std::optional<nlohmann::json> old = ReadDeviceIdentity(old_identity_folder)) {
      old_found = true;
      // Wiped before the assignment replaces its content.
      trust::Wipe(document);
      document = std::move(*old);
      // An identity taken over from the old folder implies an earlier installation, so its list
      // must be there too.
      if (!list_existed) throw std::runtime_error(kListMissing);
    }
    // The key from a version 1 list only fills a gap; it does not replace a key the identity
    // already has.
    if (!document.contains("trust_private_key") && !migrated_key.empty())
      document["trust_private_key"] = migrated_key;
    if (document.contains("trust_private_key")) {
      const nlohmann::json& member = document["trust_private_key"];
      if (!member.is_string()) throw std::runtime_error(kInvalid);
      const std::string& text = member.get_ref<const std::string&>();
      // When both places hold a key they must agree, or it would be unclear which identity peers
      // know.
      if (!migrated_key.empty() && text != migrated_key) throw std::runtime_error(kInvalid);
      std::vector<uint8_t> raw;
      trust::WipeOnExit wipe_raw(raw);
      if (text.size() != 64 || !trust::DecodeLowerHex(text, raw)) throw std::runtime_error(kInvalid);
      // A null result is caught by the check after both branches.
      signing_key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    } else {
      // A new key is made only when neither a list nor an old identity exists. Otherwise the
      // device would silently get a new public key, and peers that trust the old one would no
      // longer recognize it.
      if (list_existed || old_found) throw std::runtime_error(kKeyMissing);
      signing_key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
      if (!signing_key_) throw std::runtime_error(kInvalid);
      std::vector<uint8_t> raw(32);
      trust::WipeOnExit wipe_raw(raw);
      size_t length = raw.size();
      if (EVP_PKEY_get_raw_private_key(signing_key_.get(), raw.data(), &length) != 1 || length != 32)
        throw std::runtime_error(kInvalid);
      document["trust_private_key"] = trust::EncodeLowerHex(raw);
    }
    if (!signing_key_) throw std::runtime_error(kInvalid);
    // Stays false on a first start until the list has been saved.
    document["trusted_devices_initialized"] = list_existed;
  });

  uint8_t raw_public[32];
  size_t public_length = sizeof(raw_public);
  // The public key is derived from the private one and not stored in the identity here, so the two
  // cannot disagree.
  if (EVP_PKEY_get_raw_public_key(signing_key_.get(), raw_public, &public_length) != 1 || public_length != 32)
    throw std::runtime_error(kInvalid);
  public_key_ = trust::EncodeLowerHex(raw_public);

  // A version-1 list is rewritten without its private key.
  if (!list_existed || !migrated_key.empty()) Save(devices);
  // Runs after Save, so a true marker means that the list was written at least once.
  if (!list_existed) {
    UpdateDeviceIdentity(store_folder, [](nlohmann::json& document, bool existed) {
      if (!existed || !document.is_object() || !document.contains("trust_private_key"))
        throw std::runtime_error(kIdentityDisappeared);
      document["trusted_devices_initialized"] = true;
    });
  }
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

TrustedDevices::~TrustedDevices() = default;

// Compares the key alone; a device that changed its name or id remains trusted.
bool TrustedDevices::IsTrusted(const TrustedDevice& device) const {
  std::lock_guard lock(mutex_);
  return devices_.contains(device.public_key);
}

// Returns copies taken under the lock, so the caller's list does not follow later changes.
std::vector<TrustedDevice> TrustedDevices::List() const {
  std::lock_guard lock(mutex_);
  std::vector<TrustedDevice> out;
  out.reserve(devices_.size());
  for (const auto& [key, device] : devices_) out.push_back(device);
  return out;
}

void TrustedDevices::Add(const TrustedDevice& device) {
  if (!IsValidTrustedDevice(device)) throw std::runtime_error(kInvalid);
  std::lock_guard lock(mutex_);
  const auto found = devices_.find(device.public_key);
  // An identical entry needs no write.
  if (found != devices_.end() && found->second == device) return;
  // The limit applies to new keys only; a full list can still take a new name for a device it
  // holds.
  if (found == devices_.end() && devices_.size() >= kMaxTrustedDevices) throw std::runtime_error(kInvalid);
  DeviceMap copy = devices_;
  copy[device.public_key] = device;
  // Save may throw, and then the swap is not reached and the list in memory stays as it was.
  Save(copy);
  devices_.swap(copy);
}

void TrustedDevices::Remove(const std::string& public_key) {
  std::lock_guard lock(mutex_);
  // An unknown key returns early without touching the file.
  if (!devices_.contains(public_key)) return;
  DeviceMap copy = devices_;
  copy.erase(public_key);
  Save(copy);
  devices_.swap(copy);
}

void TrustedDevices::Save(const DeviceMap& devices) const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [key, device] : devices)
    list.push_back({{"device_id", device.device_id}, {"name", device.name}, {"public_key", device.public_key}});
  const nlohmann::json document = {{"devices", std::move(list)}, {"version", 2}};
  std::string text;
  try {
    text = document.dump(2);
  } catch (const nlohmann::json::exception&) {
    // A label that is not valid UTF-8.
    throw std::runtime_error(kInvalid);
  }
  // Checked before the write, so a list that is too large leaves the stored file alone.
  if (text.size() > kMaxTrustedDevicesBytes) throw std::runtime_error(kInvalid);
  PrivateFileStore::Write(devices_path_, Bytes(text));
}

std::string TrustedDevices::EncodePairingCode(std::string_view device_id, std::string_view name) const {
  if (!IsValidLabel(device_id) || !IsValidLabel(name)) throw std::runtime_error(kInvalid);
  const nlohmann::json code = {{"device_id", device_id},
                               {"name", name},
                               {"public_key", public_key_},
                               {"type", kPairingType},
                               {"version", 1}};
  try {
    return code.dump();
  } catch (const nlohmann::json::exception&) {
    // IsValidLabel does not check UTF-8; a label with broken encoding is first noticed by dump.
    throw std::runtime_error(kInvalid);
  }
}

std::optional<TrustedDevice> TrustedDevices::DecodePairingCode(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxPairingCodeBytes) return std::nullopt;
  const nlohmann::json code = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  // Together with the five lookups below, the exact count rules out additional members.
  if (code.is_discarded() || !code.is_object() || code.size() != 5) return std::nullopt;
  const auto type = code.find("type");
  if (type == code.end() || !type->is_string() || *type != kPairingType) return std::nullopt;
  const auto version = code.find("version");
  // The integer check is needed because 1.0 would compare equal to 1.
  if (version == code.end() || !version->is_number_integer() || *version != 1) return std::nullopt;
  const auto public_key = code.find("public_key");
  const auto name = code.find("name");
  const auto device_id = code.find("device_id");
  if (public_key == code.end() || name == code.end() || device_id == code.end() || !public_key->is_string() ||
      !name->is_string() || !device_id->is_string())
    return std::nullopt;
  // All three strings are still unchecked at this point; IsValidTrustedDevice decides on their
  // form and length.
  TrustedDevice device{public_key->get<std::string>(), name->get<std::string>(), device_id->get<std::string>()};
  if (!IsValidTrustedDevice(device)) return std::nullopt;
  return device;
}

std::string TrustedDevices::Fingerprint(std::string_view public_key) {
  std::vector<uint8_t> raw;
  // The digest is taken over the 32 decoded bytes, not over the 64 hex characters.
  if (!IsLowerHex64(public_key) || !trust::DecodeLowerHex(public_key, raw)) throw std::runtime_error(kInvalid);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(raw.data(), raw.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
    throw std::runtime_error(kInvalid);
  return trust::EncodeLowerHex(std::span<const uint8_t>(digest, length));
}

std::string TrustedDevices::NewChallengeNonce() {
  uint8_t nonce[32];
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) throw std::runtime_error(kInvalid);
  // 32 random bytes become 64 characters, the form CreateProof and VerifyProof require of a nonce.
  return trust::EncodeLowerHex(nonce);
}

std::string TrustedDevices::Sign(std::span<const uint8_t> bytes) const {
  MdCtx ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing; it also needs the whole input in one
  // call, hence no update step.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, signing_key_.get()) != 1)
    throw std::runtime_error(kInvalid);
  uint8_t signature[64];
  size_t length = sizeof(signature);
  if (EVP_DigestSign(ctx.get(), signature, &length, bytes.data(), bytes.size()) != 1 || length != 64)
    throw std::runtime_error(kInvalid);
  // 64 signature bytes become 128 hex characters, the length VerifySignature expects.
  return trust::EncodeLowerHex(signature);
}

int TrustedDevices::VerifySignature(std::string_view public_key, std::span<const uint8_t> bytes,
                                    std::string_view signature) {
  std::vector<uint8_t> raw_key;
  std::vector<uint8_t> raw_signature;
  // After these checks the key has 32 bytes and the signature 64, so a later failure is not due to
  // their form.
  if (!IsLowerHex64(public_key) || signature.size() != 128 || !trust::DecodeLowerHex(public_key, raw_key) ||
      !trust::DecodeLowerHex(signature, raw_signature))
    return kProofMalformed;
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw_key.data(), raw_key.size()));
  if (!key) return kProofCryptoUnavailable;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return kProofCryptoUnavailable;
  const int result =
      EVP_DigestVerify(ctx.get(), raw_signature.data(), raw_signature.size(), bytes.data(), bytes.size());
  // 1 means a match and 0 a signature that does not fit; other values are errors of the library,
  // reported apart so that they are not blamed on the peer.
  if (result == 1) return kProofOk;
  if (result == 0) return kProofInvalidSignature;
  return kProofCryptoUnavailable;
}

std::string TrustedDevices::ProofSigningInput(std::string_view nonce, std::string_view public_key,
                                              std::string_view device_id, std::string_view name) {
  // Both sides must produce these bytes exactly, so order and content are fixed. A JSON array
  // keeps the fields apart: "ab" and "c" give other bytes than "a" and "bc", which plain joining
  // would not.
  return nlohmann::json::array({kProofContext, nonce, public_key, device_id, name}).dump();
}

nlohmann::json TrustedDevices::CreateProof(std::string_view nonce, std::string_view device_id,
                                           std::string_view name) const {
  if (!IsLowerHex64(nonce) || !IsValidLabel(device_id) || !IsValidLabel(name)) throw std::runtime_error(kInvalid);
  std::string input;
  try {
    // Throws when a label is not valid UTF-8, which the checks above let through.
    input = ProofSigningInput(nonce, public_key_, device_id, name);
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error(kInvalid);
  }
  return {{"device_id", device_id}, {"name", name},           {"nonce", nonce},
          {"public_key", public_key_}, {"signature", Sign(Bytes(input))}, {"type", "device_trust_proof"},
          {"version", 1}};
}

// The order of the checks decides the reason reported: a proof with both a wrong version and a
// wrong nonce is named unsupported. On failure the result is empty and the reason tells why.
std::optional<TrustedDevice> TrustedDevices::VerifyProof(const nlohmann::json& message,
                                                         std::string_view expected_nonce, int& reason) {
  reason = kProofOk;
  try {
    if (!message.is_object()) {
      reason = kProofMalformed;
      return std::nullopt;
    }
    const auto version = message.find("version");
    if (version == message.end()) {
      reason = kProofMalformed;
      return std::nullopt;
    }
    // A missing version is malformed, while version 2 or a float such as 1.0 is unsupported.
    if (!version->is_number_integer() || *version != 1) {
      reason = kProofUnsupportedVersion;
      return std::nullopt;
    }
    // Guards the caller's own value, so an empty expected nonce cannot match an empty one in the
    // message.
    if (!IsLowerHex64(expected_nonce)) {
      reason = kProofMalformed;
      return std::nullopt;
    }
    const auto nonce = message.find("nonce");
    if (nonce == message.end()) {
      reason = kProofMalformed;
      return std::nullopt;
    }
    // A proof made for an earlier challenge ends here, before any signature work. A nonce that is
    // not a string also counts as a mismatch.
    if (!nonce->is_string() || nonce->get_ref<const std::string&>() != expected_nonce) {
      reason = kProofNonceMismatch;
      return std::nullopt;
    }
    const auto public_key = message.find("public_key");
    const auto name = message.find("name");
    const auto device_id = message.find("device_id");
    const auto signature = message.find("signature");
    if (public_key == message.end() || name == message.end() || device_id == message.end() ||
        !public_key->is_string() || !name->is_string() || !device_id->is_string()) {
      reason = kProofMalformed;
      return std::nullopt;
    }
    TrustedDevice device{public_key->get<std::string>(), name->get<std::string>(), device_id->get<std::string>()};
    if (!IsValidLabel(device.name) || !IsValidLabel(device.device_id) || signature == message.end() ||
        !signature->is_string()) {
      reason = kProofMalformed;
      return std::nullopt;
    }
    // Rebuilt from the expected nonce and the received fields, so a key, id or name altered after
    // signing no longer fits the signature.
    const std::string input = ProofSigningInput(expected_nonce, device.public_key, device.device_id, device.name);
    // The key's form has not been checked yet; VerifySignature does that and reports it as
    // malformed.
    reason = VerifySignature(device.public_key, Bytes(input), signature->get_ref<const std::string&>());
    if (reason != kProofOk) return std::nullopt;
    return device;
  } catch (const nlohmann::json::exception&) {
    reason = kProofMalformed;
    return std::nullopt;
  }
}

const char* TrustedDevices::ProofReasonName(int code) {
  switch (code) {
    case kProofOk: return "none";
    case kProofMalformed: return "malformed_proof";
    case kProofUnsupportedVersion: return "unsupported_proof_version";
    case kProofNonceMismatch: return "nonce_mismatch";
    case kProofInvalidSignature: return "invalid_signature";
    case kProofCryptoUnavailable: return "crypto_unavailable";
    // Reached for a number outside the known codes, so the result is never null.
    default: return "invalid_proof";
  }
}

}  // namespace brennvale
