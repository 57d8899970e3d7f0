/*
 * Builds and checks the JSON messages and signed texts of the unlock exchange. The account's
 * prefix selects a set of strings that supplies the message type, the contexts of the signed texts
 * and the viewer prefix. ReadUnlockOffer has to come first: the offer it returns is what the
 * sealing functions and ReadUnlockResult work from. The text the host signs for an offer also
 * serves as the HPKE info, so a sealed password opens only with the same nonce, host, recipient,
 * account and binding.
 */
#include "trust/unlock_exchange.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "trust/hex.h"
#include "trust/hpke.h"
#include "trust/trusted_devices.h"

namespace brennvale {
namespace {

constexpr char kInvalidExchange[] = "Invalid unlock exchange";
constexpr char kInvalidEncoding[] = "Invalid unlock encoding";

// Both ends must use identical strings, or the signature check fails. Offer and result contexts
// differ, so a signature made for one can't pass for the other.
constexpr UnlockFamilyStrings kWindows{"device_trust_windows_unlock", "brennvale.windows-unlock.v2",
                                       "brennvale.windows-unlock.result.v2", "Brennvale/WindowsUnlock/viewer/"};
constexpr UnlockFamilyStrings kLinux{"device_trust_linux_unlock", "brennvale.linux-unlock.v1",
                                     "brennvale.linux-unlock.result.v1", "Brennvale/LinuxUnlock/viewer/"};

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Null for an absent key and also for a value of another type, so a numeric account counts as no
// account. The pointer refers into message and holds only while message is unchanged.
const std::string* StringMember(const nlohmann::json& message, const char* key) {
  const auto found = message.find(key);
  if (found == message.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

}  // namespace

// This picks a family without validating: "s-1-5-18" also yields kWindows, and it is
// IsValidUnlockAccount that refuses it.
UnlockFamily UnlockFamilyOfAccount(std::string_view account) {
  return account.starts_with("linux:") ? UnlockFamily::kLinux : UnlockFamily::kWindows;
}

const UnlockFamilyStrings& UnlockStrings(UnlockFamily family) {
  return family == UnlockFamily::kLinux ? kLinux : kWindows;
}

bool IsValidUnlockAccount(std::string_view account) {
  if (account.size() > kMaxUnlockAccountBytes) return false;
  // The account ends up in prompts and signed text; control bytes have no
  // place in either family.
  for (unsigned char c : account) {
    // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative, fall
    // below 0x20 and be refused.
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (UnlockFamilyOfAccount(account) == UnlockFamily::kWindows) return account.starts_with("S-1-");
  std::string_view rest = account.substr(6);
  // For "linux:1000:alice" rest is "1000:alice" and digits stops at 4; rest[4] is the colon, and
  // 10 bytes exceed 5, so a name follows. Comparing digits with the size first keeps "linux:1000"
  // from indexing past the end.
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  return digits > 0 && digits < rest.size() && rest[digits] == ':' && rest.size() > digits + 1;
}

// JSON quoting keeps field boundaries unambiguous, whatever characters the account holds. Element
// order and compact form are part of the signed bytes, so changing either breaks verification.
std::string UnlockSigningInput(const UnlockOffer& offer, std::string_view binding) {
  const UnlockFamilyStrings& strings = UnlockStrings(UnlockFamilyOfAccount(offer.account));
  try {
    return nlohmann::json::array(
               {strings.offer_context, offer.nonce, offer.host, offer.recipient, offer.account, binding})
        .dump();
  } catch (const nlohmann::json::exception&) {
    // dump throws on text that isn't valid UTF-8, and the library's exception is no
    // std::runtime_error, hence the conversion.
    throw std::runtime_error(kInvalidExchange);
  }
}

// Neither host nor account appears in this text: the nonce ties it to one offer, and the key used
// for checking ties it to the host.
std::string UnlockResultSigningInput(UnlockFamily family, std::string_view nonce, std::string_view status) {
  try {
    return nlohmann::json::array({UnlockStrings(family).result_context, nonce, status}).dump();
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error(kInvalidExchange);
  }
}

// Hashes device key text, host and account with SHA-256. Nonce and recipient stay out because they
// belong to a single exchange; with them the name would change each time.
std::string UnlockViewerAccount(const UnlockOffer& offer, std::string_view device_key_text) {
  std::string text;
  try {
    text = nlohmann::json::array({device_key_text, offer.host, offer.account}).dump();
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error(kInvalidExchange);
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
    throw std::runtime_error(kInvalidExchange);
  return UnlockStrings(UnlockFamilyOfAccount(offer.account)).viewer_prefix +
         trust::EncodeLowerHex(std::span<const uint8_t>(digest, length));
}

std::vector<uint8_t> DecodeUnlockHex(std::string_view text, size_t minimum, size_t maximum) {
  // Length is judged before content, so a text wrong in both respects reports kInvalidExchange.
  // With limits of 32 and 32 only 64 digits pass.
  if (text.size() % 2 != 0 || text.size() / 2 < minimum || text.size() / 2 > maximum)
    throw std::runtime_error(kInvalidExchange);
  std::vector<uint8_t> out;
  if (!trust::DecodeLowerHex(text, out)) throw std::runtime_error(kInvalidEncoding);
  return out;
}

nlohmann::json SealUnlockEnvelope(const UnlockOffer& offer, std::string_view binding,
                                  std::span<const uint8_t> password) {
  if (password.empty() || password.size() > kMaxUnlockPasswordBytes) throw std::runtime_error(kInvalidExchange);
  for (uint8_t b : password) {
    if (b == 0) throw std::runtime_error(kInvalidExchange);
  }
  // Decoded outside the try block, since the catch below would replace "Invalid unlock encoding"
  // with the other text.
  const std::vector<uint8_t> recipient = DecodeUnlockHex(offer.recipient, 32, 32);
  const std::string info = UnlockSigningInput(offer, binding);
  try {
    trust::hpke::SenderSetup setup = trust::hpke::SetupBaseS(recipient, Bytes(info));
    const std::vector<uint8_t> sealed = setup.context.Seal({}, password);
    return {{"ciphertext", trust::EncodeLowerHex(sealed)}, {"enc", trust::EncodeLowerHex(setup.enc)}};
  } catch (const std::runtime_error&) {
    throw std::runtime_error(kInvalidExchange);
  }
}

// SendUnlockSubmit adds the same three fields to an envelope itself, so a change to the message
// format belongs in both places.
nlohmann::json UnlockSubmitMessage(const UnlockOffer& offer, std::string_view binding,
                                   std::span<const uint8_t> password) {
  nlohmann::json message = SealUnlockEnvelope(offer, binding, password);
  message["nonce"] = offer.nonce;
  message["op"] = "submit";
  message["type"] = UnlockStrings(UnlockFamilyOfAccount(offer.account)).type;
  return message;
}

nlohmann::json UnlockHelloMessage(UnlockFamily family) {
  return {{"op", "hello"}, {"type", UnlockStrings(family).type}};
}

std::optional<UnlockOffer> ReadUnlockOffer(const nlohmann::json& message, std::string_view expected_nonce,
                                           std::string_view binding) {
  if (!message.is_object()) return std::nullopt;
  const std::string* op = StringMember(message, "op");
  const std::string* type = StringMember(message, "type");
  const std::string* nonce = StringMember(message, "nonce");
  const std::string* host = StringMember(message, "host");
  const std::string* recipient = StringMember(message, "recipient");
  const std::string* account = StringMember(message, "account");
  const std::string* signature = StringMember(message, "signature");
  if (!op || *op != "offer" || !type || !nonce || !host || !recipient || !account || !signature) return std::nullopt;
  if (nonce->size() != 64 || *nonce != expected_nonce) return std::nullopt;
  // The type isn't part of the signed text, so this comparison is what refuses a Windows type on a
  // Linux account.
  if (*type != UnlockStrings(UnlockFamilyOfAccount(*account)).type) return std::nullopt;
  if (recipient->size() != 64 || !IsValidUnlockAccount(*account)) return std::nullopt;
  // Binding texts come from this side's own session; an empty one means the
  // channel has none and nothing may be bound to it.
  if (binding.empty()) return std::nullopt;
  UnlockOffer offer{*nonce, *host, *recipient, *account};
  try {
    const std::string input = UnlockSigningInput(offer, binding);
    // The signed text contains the host key it is checked with, so replacing host, like changing
    // any other signed field, makes the check fail.
    if (!TrustedDevices::IsValidSignature(offer.host, Bytes(input), *signature)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return offer;
}

std::optional<UnlockStatus> ReadUnlockResult(const nlohmann::json& message, const UnlockOffer& offer) {
  if (!message.is_object()) return std::nullopt;
  // Family, nonce and host key come from the stored offer, never from the result, which can only
  // match them.
  const UnlockFamily family = UnlockFamilyOfAccount(offer.account);
  const std::string* op = StringMember(message, "op");
  const std::string* type = StringMember(message, "type");
  const std::string* nonce = StringMember(message, "nonce");
  const std::string* status = StringMember(message, "status");
  const std::string* signature = StringMember(message, "signature");
  if (!op || *op != "result" || !type || *type != UnlockStrings(family).type || !nonce || *nonce != offer.nonce ||
      !status || !signature)
    return std::nullopt;
  UnlockStatus out;
  if (*status == "accepted") {
    out = UnlockStatus::kAccepted;
  } else if (*status == "rejected") {
    out = UnlockStatus::kRejected;
  } else if (*status == "expired") {
    out = UnlockStatus::kExpired;
  } else {
    // An unknown status is refused before its signature is looked at, so out is set whenever it is
    // returned.
    return std::nullopt;
  }
  try {
    const std::string input = UnlockResultSigningInput(family, *nonce, *status);
    if (!TrustedDevices::IsValidSignature(offer.host, Bytes(input), *signature)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace brennvale
