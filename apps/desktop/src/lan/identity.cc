/*
 * Keeps a device's LAN identity on disk: an EC key, a self-signed certificate and identity.json
 * with the device id, password verifier, settings and an encrypted copy of the password.
 * LoadOrCreate must run first, since it fills document and device_id, which the password and
 * listener methods build on. Those setters edit a copy of document, write it with Save and only
 * then replace the member, so a failed write leaves memory as it was. The key that encrypts the
 * password lives outside the directory, in a PasswordKeyStore under the device id. Failures are
 * thrown as exceptions with fixed texts, apart from the fingerprint functions, which return an
 * empty string.
 */
#include "lan/identity.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "lan/certificate_check.h"
#include "lan/endpoints.h"
#include "lan/local_addresses.h"
#include "lan/password.h"
#include "shell/private_file_store.h"
#include "trust/hex.h"
#include "trust/secret_wipe.h"

namespace brennvale::lan {
namespace {

namespace fs = std::filesystem;
using trust::Wipe;

// These deleters let the OpenSSL objects below be released on each path out, including a throw
// halfway through a build or a check.
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct ExtensionDeleter {
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

constexpr uint32_t kDefaultPort = 52888;
constexpr char kPasswordRule[] = "LAN password must contain exactly 6 ASCII letters or digits";
constexpr char kInvalidSavedPassword[] = "Invalid saved LAN password";
constexpr char kInvalidCertificate[] = "LAN certificate invalid or expired";
constexpr char kAadPrefix[] = "brennvale.lan.password.v1:";

// A view only: the string must outlive the span.
std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool NormalizerAccepts(const std::string& address) { return IsValidAddress(address); }

// "::" stands for listening on every address, so it is let through by name; other keys must be
// addresses the normalizer accepts.
bool IsListenKey(const std::string& key) { return key == "::" || NormalizerAccepts(key); }

bool FileExists(const fs::path& path) {
  std::error_code ec;
  // Looks at the link itself, so a dangling symlink counts as present. A lookup that fails counts
  // as absent.
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

std::string PemOf(const std::function<int(BIO*)>& write, const char* encode_error) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) throw std::runtime_error(encode_error);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || data == nullptr) throw std::runtime_error("Cannot encode LAN identity");
  // data points into the BIO's own buffer, so the text is copied out before that buffer is wiped
  // and freed. The wipe is there because the PEM may be a private key.
  std::string pem(data, static_cast<size_t>(length));
  OPENSSL_cleanse(data, static_cast<size_t>(length));
  return pem;
}

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are the same certificate, as it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionDeleter> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext) throw std::runtime_error("Cannot create certificate extension");
  // X509_add_ext stores a duplicate, so ext still owns its object and frees it. The -1 appends.
  if (X509_add_ext(cert, ext.get(), -1) != 1) throw std::runtime_error("Cannot install certificate extension");
}

void CreateIdentityFiles(const fs::path& key_path, const fs::path& cert_path) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1"));
  X509Ptr cert(X509_new());
  if (!key || !cert) throw std::runtime_error("Cannot generate LAN identity");
  // Version 2 is how X.509 v3 is encoded, which extensions need. Validity starts 300 s in the
  // past, since IsUsableLanCertificate wants a start before the current time, and runs for
  // 315360000 s, which is 3650 days of 86400 s.
  if (X509_set_version(cert.get(), 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 315360000L) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    throw std::runtime_error("Cannot generate LAN identity");
  }
  // The name belongs to the certificate, so the entry is added in place and must not be freed
  // here. Setting the same name as issuer makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Brennvale LAN"),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    throw std::runtime_error("Cannot generate LAN identity");
  }
  // Extensions go in before signing because the signature covers them. Key usage and server
  // purpose are what IsUsableLanCertificate later asks for; without them a certificate made here
  // could fail its own check.
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("Cannot sign LAN certificate");

  std::string key_pem = PemOf(
      [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); },
      "Cannot encode private key");
  // The PEM text is the unencrypted key, so it is wiped however this function ends.
  trust::WipeOnExit wipe_key(key_pem);
  PrivateFileStore::Write(key_path, Bytes(key_pem));
  const std::string cert_pem =
      PemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); }, "Cannot encode certificate");
  PrivateFileStore::Write(cert_path, Bytes(cert_pem));
}

// Gives null when the content is not a PEM certificate, but lets the file store's own exceptions
// through. The BIO reads pem without copying it, so pem must stay alive until parsing is done.
X509Ptr ReadCertificate(const fs::path& path) {
  std::vector<uint8_t> pem = PrivateFileStore::Read(path);
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Text that is authenticated with the password but not encrypted. It ties the ciphertext to this
// device and this verifier: if either changes, decryption fails. dump() writes keys in sorted
// order, so equal verifiers give equal bytes.
std::string AssociatedData(const std::string& device_id, const nlohmann::json& verifier) {
  return std::string(kAadPrefix) + device_id + ":" + verifier.dump();
}

}  // namespace

// A null key_store selects the system credential store.
Identity::Identity(fs::path dir, std::shared_ptr<PasswordKeyStore> key_store)
    : directory(std::move(dir)), key_store_(key_store ? std::move(key_store) : CredentialStorePasswordKeyStore()) {}

// Writes the document it is given, not the member, so that callers can save a changed copy before
// adopting it.
void Identity::Save(const nlohmann::json& document_to_write) const {
  const std::string text = document_to_write.dump(2);
  PrivateFileStore::Write(directory / "identity.json", Bytes(text));
}

// Checks the parsed document and brings its settings to one shape, in place; a throw can leave it
// half changed. The result is not written here and reaches the disk with the next Save.
void Identity::NormalizeDocument(nlohmann::json& document) {
  if (!document.is_object() || !document.contains("version") || !document["version"].is_number_integer() ||
      document["version"].get<int64_t>() != 1) {
    throw std::runtime_error("Invalid LAN identity store");
  }
  if (!document.contains("device_id") || !document["device_id"].is_string() ||
      document["device_id"].get_ref<const std::string&>().size() != 32 ||
      !trust::IsLowerHex(document["device_id"].get_ref<const std::string&>())) {
    throw std::runtime_error("Invalid LAN identity store");
  }
  document.erase("trust");
  if (!document.contains("settings") || document["settings"].is_null()) document["settings"] = nlohmann::json::object();
  nlohmann::json& settings = document["settings"];
  if (!settings.is_object()) throw std::runtime_error("Invalid LAN settings");
  if (settings.contains("listen_all") && !settings["listen_all"].is_boolean()) {
    throw std::runtime_error("Invalid LAN listener mode");
  }
  const std::string address = settings.value("address", std::string());
  if (!address.empty() && !NormalizerAccepts(address)) throw std::runtime_error("Invalid LAN listener address");
  if (!settings.contains("ports")) {
    settings["ports"] = nlohmann::json::object();
    if (!address.empty()) {
      settings["ports"][address] = settings.contains("port") ? settings["port"] : nlohmann::json(kDefaultPort);
    }
  }
  nlohmann::json& ports = settings["ports"];
  if (!ports.is_object()) throw std::runtime_error("Invalid LAN port settings");
  // The IPv4 wildcard is folded into "::", the one wildcard key used from here on. A port already
  // stored under "::" wins.
  if (ports.contains("0.0.0.0")) {
    if (!ports.contains("::")) ports["::"] = ports["0.0.0.0"];
    ports.erase("0.0.0.0");
  }
  for (const auto& [key, value] : ports.items()) {
    bool in_range = false;
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each is
    // read in its own type; -1 read as unsigned would become a huge number. Fractions, strings and
    // booleans match neither branch and are refused.
    if (value.is_number_unsigned()) {
      in_range = value.get<uint64_t>() >= 1 && value.get<uint64_t>() <= 65535;
    } else if (value.is_number_integer()) {
      in_range = value.get<int64_t>() >= 1 && value.get<int64_t>() <= 65535;
    }
    if (!IsListenKey(key) || !in_range) {
      throw std::runtime_error("Invalid LAN port settings");
    }
  }
  settings["address"] = address;
  // This is the version of the settings object; the document's own version stays 1.
  settings["version"] = 2;
  settings.erase("enabled");
  settings.erase("interface");
  settings.erase("port");
}

// Afterwards "verifier" is always present, as null when no password is set, so readers need not
// tell a missing one from an empty one.
void Identity::NormalizeVerifier(nlohmann::json& document) {
  if (!document.contains("verifier")) {
    document["verifier"] = nullptr;
  } else if (!document["verifier"].is_null()) {
    CheckStoredVerifier(document["verifier"]);
  }
  document.erase("password_attempts");
}

void Identity::LoadOrCreate() {
  CheckArgon2idAvailable();
  PrivateFileStore::EnsureDirectory(directory);
  const fs::path document_path = directory / "identity.json";
  if (!FileExists(document_path)) {
    // Key or certificate files without identity.json are left alone. Making a new identity here
    // would overwrite a key that other devices may know by its fingerprint.
    if (FileExists(PrivateKeyPath()) || FileExists(CertificatePath())) {
      throw std::runtime_error("Incomplete LAN identity; manual recovery required");
    }
    // The document is written last. If creation stops halfway, the next start finds files without
    // a document and reports an incomplete identity.
    CreateIdentityFiles(PrivateKeyPath(), CertificatePath());
    nlohmann::json created = {{"device_id", RandomHex(16)}, {"verifier", nullptr}, {"version", 1}};
    Save(created);
    document = std::move(created);
  } else {
    const std::vector<uint8_t> bytes = PrivateFileStore::Read(document_path);
    document = nlohmann::json::parse(bytes.begin(), bytes.end());
  }

  // Runs for a new document too, which has no settings yet and gets its defaults here.
  NormalizeDocument(document);
  device_id = document["device_id"].get<std::string>();

  // A missing certificate is a broken identity, not a file store failure;
  // the store's own errors (owner, mode, size) still pass through.
  if (!FileExists(CertificatePath())) throw std::runtime_error(kInvalidCertificate);
  const X509Ptr cert = ReadCertificate(CertificatePath());
  if (!cert || !IsUsableCertificate(cert.get())) throw std::runtime_error(kInvalidCertificate);
  {
    std::vector<uint8_t> pem = PrivateFileStore::Read(PrivateKeyPath());
    // Declared after pem, so it is destroyed first and wipes the buffer while it still exists.
    trust::WipeOnExit wipe(pem);
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // The key must match the certificate's public key, or the pair could not serve a TLS
    // handshake.
    if (!key || X509_check_private_key(cert.get(), key.get()) != 1) {
      throw std::runtime_error("LAN private key does not match certificate");
    }
  }
  NormalizeVerifier(document);
}

bool IsUsableLanCertificate(const X509* certificate) {
  if (certificate == nullptr) return false;
  X509* cert = const_cast<X509*>(certificate);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return false;
  // X509_cmp_current_time gives a negative value for a past time, a positive one for a future time
  // and 0 on error. Both comparisons include 0, so an unreadable date is refused.
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0) return false;
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) return false;
  // Verified with its own public key: the certificate must be self-signed and unaltered.
  if (X509_verify(cert, key) != 1) return false;
  if (X509_check_purpose(cert, X509_PURPOSE_SSL_SERVER, 0) != 1) return false;
  // Key usage is optional, but when present it must allow digital signatures.
  if ((X509_get_extension_flags(cert) & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0) {
    return false;
  }
  return true;
}

// Hashes the DER form of the public key, not the whole certificate, so a new certificate for the
// same key keeps its fingerprint. The result is 64 lower-case hex digits, the form
// IsValidFingerprint accepts, or empty on failure.
std::string LanCertificateFingerprint(const X509* certificate) {
  if (certificate == nullptr) return {};
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
  if (length <= 0 || der == nullptr) return {};
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  const bool ok = SHA256(der, static_cast<size_t>(length), digest.data()) != nullptr;
  OPENSSL_free(der);
  return ok ? trust::EncodeLowerHex(digest) : std::string();
}

bool Identity::IsUsableCertificate(const X509* certificate) { return IsUsableLanCertificate(certificate); }

std::string Identity::CertificateFingerprint(const X509* certificate) { return LanCertificateFingerprint(certificate); }

std::string IdentityCertificateFile(const Identity& identity) { return identity.CertificatePath().string(); }

std::string IdentityPrivateKeyFile(const Identity& identity) { return identity.PrivateKeyPath().string(); }

// Reads the file again on each call. A missing or unreadable certificate gives an empty string
// instead of an exception.
std::string Identity::LocalFingerprint() const {
  try {
    const X509Ptr cert = ReadCertificate(CertificatePath());
    return CertificateFingerprint(cert.get());
  } catch (const std::exception&) {
    return {};
  }
}

// Returns the 32-byte key that encrypts the saved password, making one if allowed. The caller owns
// the bytes and has to wipe them.
std::vector<uint8_t> Identity::LoadStorageKey(bool create) {
  std::vector<uint8_t> key;
  bool not_found = false;
  if (key_store_->Read(device_id, key, &not_found)) {
    if (key.size() != 32) {
      Wipe(key);
      throw std::runtime_error("Invalid LAN password storage key");
    }
    return key;
  }
  // A new key is made only when the store says there is none. After any other read error the old
  // key may still exist, and replacing it would make the saved password unreadable.
  if (!not_found || !create) throw std::runtime_error("Cannot read LAN password storage key");
  key.assign(32, 0);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    Wipe(key);
    throw std::runtime_error("Cannot generate LAN password storage key");
  }
  const bool written = key_store_->Write(device_id, key);
  Wipe(key);
  if (!written) throw std::runtime_error("Cannot store LAN password storage key");
  // Read back after writing, so the key that gets used is one the store can return later.
  if (!key_store_->Read(device_id, key, &not_found)) throw std::runtime_error("Cannot read LAN password storage key");
  if (key.size() != 32) {
    Wipe(key);
    throw std::runtime_error("Invalid LAN password storage key");
  }
  return key;
}

std::vector<uint8_t> Identity::DecodeHex(const std::string& text, size_t byte_count) {
  std::vector<uint8_t> out;
  if (text.size() != byte_count * 2 || !trust::DecodeLowerHex(text, out)) {
    throw std::runtime_error(kInvalidSavedPassword);
  }
  return out;
}

void Identity::SavePassword(const std::string& password, const nlohmann::json& verifier) {
  if (!IsValidAccessPassword(password)) throw std::runtime_error(kPasswordRule);
  if (!IsUsableVerifier(verifier)) throw std::runtime_error("Invalid LAN password verifier");
  // Creating a key is allowed only while no password is saved. With one saved, a key should exist,
  // and its absence is reported instead of covered up by a new one.
  std::vector<uint8_t> key = LoadStorageKey(!document.is_object() || !document.contains("password"));
  trust::WipeOnExit wipe_key(key);
  nlohmann::json copy = document;
  // The new verifier is stored in the same write as the password encrypted against it.
  // LoadPasswordCopy rebuilds the associated data from the stored verifier, so the two must change
  // together.
  copy["verifier"] = verifier;
  const std::string aad = AssociatedData(device_id, verifier);
  // GCM must not see the same nonce twice under one key, so 12 random bytes are drawn for each
  // save.
  const std::vector<uint8_t> nonce = DecodeHex(RandomHex(12), 12);

  std::array<uint8_t, 6> data{};
  std::array<uint8_t, 16> tag{};
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  // The order matters to OpenSSL: cipher, nonce length, then key and nonce. The update with a null
  // output feeds the associated data. The password check above guarantees the 6 bytes read here.
  // GCM adds no padding, so 6 bytes go in and out, and the tag exists only after the final call.
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const uint8_t*>(aad.data()),
                                    static_cast<int>(aad.size())) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), data.data(), &length,
                                    reinterpret_cast<const uint8_t*>(password.data()), 6) == 1 &&
                  length == 6 && EVP_EncryptFinal_ex(ctx.get(), data.data() + 6, &length) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
  if (!ok) throw std::runtime_error("Cannot save LAN password");
  copy["password"] = {{"algorithm", "aes-256-gcm"},
                      {"data", trust::EncodeLowerHex(data)},
                      {"nonce", trust::EncodeLowerHex(nonce)},
                      {"tag", trust::EncodeLowerHex(tag)},
                      {"version", 1}};
  Save(copy);
  document = std::move(copy);
}

// Returns an empty string if no password was saved, and throws if one was saved but can't be
// decrypted. It never creates a storage key.
std::string Identity::LoadPasswordCopy() {
  if (!document.is_object() || !document.contains("password")) return {};
  std::vector<uint8_t> key = LoadStorageKey(false);
  trust::WipeOnExit wipe_key(key);
  const nlohmann::json verifier = document.contains("verifier") ? document["verifier"] : nlohmann::json();
  const std::string aad = AssociatedData(device_id, verifier);
  const nlohmann::json& copy = document["password"];
  if (StoredVersion(copy.at("version")) != 1 || copy.at("algorithm").get<std::string>() != "aes-256-gcm") {
    throw std::runtime_error(kInvalidSavedPassword);
  }
  const std::vector<uint8_t> nonce = DecodeHex(copy.at("nonce").get<std::string>(), 12);
  const std::vector<uint8_t> data = DecodeHex(copy.at("data").get<std::string>(), 6);
  std::vector<uint8_t> tag = DecodeHex(copy.at("tag").get<std::string>(), 16);

  std::string plain(6, '\0');
  trust::WipeOnExit wipe_plain(plain);
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  // Mirrors the steps in SavePassword, except that the tag is set before the final call, which is
  // where it is checked. Until that call succeeds the bytes in plain are not authenticated and
  // must not be used.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const uint8_t*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &length, data.data(), 6) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()) + length, &final_length) == 1 &&
      length + final_length == 6;
  if (!ok) throw std::runtime_error("Cannot read saved LAN password");
  if (!IsValidAccessPassword(plain)) throw std::runtime_error(kInvalidSavedPassword);
  // Returns a separate copy on purpose. Returning plain itself could make it the caller's object,
  // which wipe_plain would then clear on the way out.
  return std::string(plain);
}

uint32_t Identity::PortFor(const std::string& address) const {
  // Each level is checked first because operator[] on a const json must not be given a missing
  // key.
  if (document.is_object() && document.contains("settings") && document["settings"].is_object() &&
      document["settings"].contains("ports") && document["settings"]["ports"].is_object() &&
      document["settings"]["ports"].contains(address)) {
    return document["settings"]["ports"][address].get<uint32_t>();
  }
  return kDefaultPort;
}

// Tells a stored port from the default, which PortFor returns without saying so.
bool Identity::HasPortFor(const std::string& address) const {
  return document.is_object() && document.contains("settings") && document["settings"].is_object() &&
         document["settings"].contains("ports") && document["settings"]["ports"].is_object() &&
         document["settings"]["ports"].contains(address);
}

void Identity::SetPortFor(const std::string& address, uint32_t port) {
  if (port < 1 || port > 65535 || !IsListenKey(address)) throw std::runtime_error("Invalid LAN listener address");
  // The wildcard belongs to no interface, so only a concrete address is looked up among the local
  // ones.
  if (address != "::") {
    bool present = false;
    for (const LocalAddress& local : ListLocalAddresses(LocalAddressFilter::AnyInterface)) {
      present = present || local.address == address;
    }
    if (!present) throw std::runtime_error("Selected LAN interface is unavailable");
  }
  nlohmann::json copy = document;
  copy["settings"]["ports"][address] = port;
  Save(copy);
  document = std::move(copy);
}

void Identity::SetListenInterface(const std::string& address) {
  const nlohmann::json& settings = document["settings"];
  const bool listen_all = settings.value("listen_all", true);
  bool present = false;
  // Which interfaces count depends on the mode: any when listening on all, which is also the
  // default, and Ethernet only otherwise.
  for (const LocalAddress& local :
       ListLocalAddresses(listen_all ? LocalAddressFilter::AnyInterface : LocalAddressFilter::EthernetOnly)) {
    present = present || local.address == address;
  }
  if (!present) throw std::runtime_error("Selected LAN interface is unavailable");
  // Comes after the availability check, so choosing the current address again still throws if it
  // has gone; otherwise it saves a needless write.
  if (settings.value("address", std::string()) == address) return;
  nlohmann::json copy = document;
  copy["settings"]["address"] = address;
  Save(copy);
  document = std::move(copy);
}

void Identity::SetListenPort(bool listen_all, const std::map<std::string, uint32_t>& ports) {
  nlohmann::json copy = document;
  copy["settings"]["listen_all"] = listen_all;
  // Merges into the stored ports: keys not named here keep theirs. One bad entry throws before
  // Save, so neither the mode nor an earlier entry takes effect. Unlike SetPortFor, it does not
  // ask whether an address is present on this machine.
  for (const auto& [key, port] : ports) {
    if (!IsListenKey(key) || port < 1 || port > 65535) throw std::runtime_error("Invalid LAN listener address");
    copy["settings"]["ports"][key] = port;
  }
  Save(copy);
  document = std::move(copy);
}

}  // namespace brennvale::lan
