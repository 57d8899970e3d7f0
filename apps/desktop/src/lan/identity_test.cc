/*
 * Runs Identity on real files in temporary folders and compares what it writes, loads and refuses
 * with exact JSON, file modes and error texts. A test lets LoadOrCreate make a valid identity
 * first, then damages a file on disk or a member of the document in memory, so one known fault
 * decides the result. The fixture's in-memory key store is shared by the Identity objects built on
 * it; a second object over the same folder and store therefore acts as a restart. The password
 * tests also look into that store, to tell what is kept there from what is kept in the folder.
 */
#include "lan/identity.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lan/password.h"
#include "lan/testing/memory_password_key_store.h"
#include "lan/testing/test_certificates.h"
#include "shell/private_file_store.h"
#include "shell/testing/temp_dir.h"
#include "testing/desktop_services.h"

namespace brennvale::lan {
namespace {

namespace fs = std::filesystem;
using brennvale::testing::RunCommand;
using brennvale::testing::TempDir;

// A file that cannot be opened reads as an empty string, with no error. A search that expects to
// find nothing would then pass, so such a check needs another one that proves the file is there.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes through PrivateFileStore and not a plain stream, so the file keeps its owner-only mode
// and a load error can be put down to the document's content.
void WriteDocument(const fs::path& dir, const nlohmann::json& doc) {
  const std::string text = doc.dump(2);
  PrivateFileStore::Write(dir / "identity.json", std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The mask keeps the set-id and sticky bits beside the nine permission bits, so a stray one of
// those fails the comparison too. When stat fails, the zeroed struct gives mode 0 and the test
// goes on.
unsigned Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The empty string means the load succeeded. The key store is a new, empty one, which is enough
// because the folders passed in hold no saved password. On a folder without an identity this would
// create one.
std::string LoadError(const fs::path& dir) {
  try {
    Identity identity(dir, std::make_shared<testing::MemoryPasswordKeyStore>());
    identity.LoadOrCreate();
    return "";
  } catch (const std::exception& error) {
    return error.what();
  }
}

class LanIdentityTest : public ::testing::Test {
 protected:
  // One level below the temporary folder, so LoadOrCreate has to make the directory itself and its
  // mode can be checked.
  fs::path Dir() const { return temp_.Path() / "lan"; }
  // Creates an identity only on the first call in a test; a later call would load the one already
  // in the folder.
  Identity Fresh() {
    Identity identity(Dir(), keys_);
    identity.LoadOrCreate();
    return identity;
  }
  TempDir temp_{"bv-lan-identity"};
  // Shared with each Identity made from it, so a test can read, alter or clear the keys behind a
  // live object.
  std::shared_ptr<testing::MemoryPasswordKeyStore> keys_ = std::make_shared<testing::MemoryPasswordKeyStore>();
};

TEST_F(LanIdentityTest, FirstLoadCreatesOwnerOnlyFiles) {
  Identity identity = Fresh();
  EXPECT_EQ(Mode(Dir()), 0700u);
  for (const char* name : {"identity.json", "private-key.pem", "certificate.pem"}) EXPECT_EQ(Mode(Dir() / name), 0600u);
  EXPECT_FALSE(fs::exists(Dir() / "password-key"));
  const auto stored = nlohmann::json::parse(ReadText(Dir() / "identity.json"));
  // The three members are the verifier, the version and the device id that the second load gets
  // back. Settings are not among them: the defaults compared below exist only in memory until
  // something saves them.
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_TRUE(stored["verifier"].is_null());
  EXPECT_EQ(stored["version"], 1);
  EXPECT_EQ(identity.device_id.size(), 32u);
  EXPECT_EQ(identity.document["settings"],
            (nlohmann::json{{"address", ""}, {"ports", nlohmann::json::object()}, {"version", 2}}));
  // This is the PEM label of an unencrypted PKCS#8 key. The older EC form, BEGIN EC PRIVATE KEY,
  // would not match.
  EXPECT_NE(ReadText(Dir() / "private-key.pem").find("BEGIN PRIVATE KEY"), std::string::npos);

  // A second object over the same folder loads the same identity.
  Identity again(Dir(), keys_);
  again.LoadOrCreate();
  EXPECT_EQ(again.device_id, identity.device_id);
}

// The openssl command reads the certificate we wrote: its extensions, its
// subject and the public-key fingerprint we pin.
TEST_F(LanIdentityTest, CertificateMatchesTheOpensslCommand) {
  Identity identity = Fresh();
  std::string text;
  ASSERT_EQ(RunCommand({"openssl", "x509", "-in", identity.CertificatePath().string(), "-noout", "-text"}, &text), 0);
  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
  EXPECT_NE(text.find("Serial Number: 1 (0x1)"), std::string::npos);
  EXPECT_NE(text.find("Subject: CN = Brennvale LAN"), std::string::npos);
  EXPECT_NE(text.find("Issuer: CN = Brennvale LAN"), std::string::npos);
  EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:FALSE"), std::string::npos) << text;
  // The line break right after Digital Signature matters: openssl lists further usages on the same
  // line after a comma, so an added one would fail here.
  EXPECT_NE(text.find("X509v3 Key Usage: critical\n                Digital Signature\n"), std::string::npos);
  // The space before the line break is where openssl prints "critical"; this extension is expected
  // without it.
  EXPECT_NE(text.find("X509v3 Extended Key Usage: \n                TLS Web Server Authentication"),
            std::string::npos);
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos);
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
  // The certificate names no host or address, since peers recognise the key by its fingerprint.
  EXPECT_EQ(text.find("Subject Alternative Name"), std::string::npos);

  std::string digest;
  // Hashes the DER public key derived from the private key file, while LocalFingerprint starts
  // from the certificate. Equal values therefore also show that the two files belong together.
  // With -r the digest comes first on the line, and SHA-256 is 32 bytes or 64 hex digits, hence
  // the first 64 characters.
  ASSERT_EQ(RunCommand({"/bin/sh", "-c",
                        "openssl pkey -in '" + identity.PrivateKeyPath().string() +
                            "' -pubout -outform DER | openssl dgst -sha256 -r"},
                       &digest),
            0);
  const std::string fingerprint = identity.LocalFingerprint();
  ASSERT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(digest.substr(0, 64), fingerprint);
  std::string verify;
  // The certificate is self-signed, so the same file serves as trust anchor and as the certificate
  // to verify. The purpose option makes openssl apply the key usage extensions as well.
  EXPECT_EQ(RunCommand({"openssl", "verify", "-CAfile", identity.CertificatePath().string(), "-purpose", "sslserver",
                        identity.CertificatePath().string()},
                       &verify),
            0)
      << verify;

  // A new certificate for the same key keeps the fingerprint.
  const fs::path reissued = temp_.Path() / "reissued.pem";
  // Subject and validity differ here, so a fingerprint over the whole certificate would change;
  // one over the public key cannot.
  ASSERT_EQ(RunCommand({"openssl", "req", "-new", "-x509", "-key", identity.PrivateKeyPath().string(), "-subj",
                        "/CN=Other", "-days", "2", "-out", reissued.string()}),
            0);
  FILE* file = std::fopen(reissued.c_str(), "r");
  ASSERT_NE(file, nullptr);
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(Identity::CertificateFingerprint(cert), fingerprint);
  // PEM_read_X509 returned a new object that the test owns; CertificateFingerprint only borrows
  // it.
  X509_free(cert);
  EXPECT_EQ(Identity::CertificateFingerprint(nullptr), "");
  EXPECT_FALSE(Identity::IsUsableCertificate(nullptr));
}

TEST_F(LanIdentityTest, BrokenFoldersAreRefused) {
  Fresh();
  // The key and certificate stay behind, so this is not a first run. The load must fail and leave
  // the file missing; writing a new document would put a new device id beside the old key.
  fs::remove(Dir() / "identity.json");
  EXPECT_EQ(LoadError(Dir()), "Incomplete LAN identity; manual recovery required");
  EXPECT_FALSE(fs::exists(Dir() / "identity.json"));

  // An expired certificate for the right key, and a key of another identity.
  TempDir other_temp("bv-lan-other");
  const fs::path other = other_temp.Path() / "lan";
  {
    Identity a(other, keys_);
    a.LoadOrCreate();
  }
  TempDir third_temp("bv-lan-third");
  const fs::path third = third_temp.Path() / "lan";
  {
    Identity b(third, keys_);
    b.LoadOrCreate();
  }
  const fs::path expired = other_temp.Path() / "expired.pem";
  EVP_PKEY* key = testing::ReadKey((other / "private-key.pem").string());
  ASSERT_NE(key, nullptr);
  // The two offsets are seconds from now: this certificate ran from two days ago until yesterday.
  // It is made with the folder's own key, so the load cannot fail on a key mismatch instead.
  ASSERT_TRUE(testing::WriteCertificate(expired.string(), key, "Brennvale LAN", -2 * 86400, -86400));
  const fs::path future = other_temp.Path() / "future.pem";
  // The opposite case: valid from tomorrow, so not yet usable. It gives the same message as the
  // expired one.
  ASSERT_TRUE(testing::WriteCertificate(future.string(), key, "Brennvale LAN", 86400, 2 * 86400));
  EVP_PKEY_free(key);
  const std::string saved_cert = ReadText(other / "certificate.pem");
  const std::string expired_pem = ReadText(expired);
  PrivateFileStore::Write(other / "certificate.pem",
                          std::span(reinterpret_cast<const uint8_t*>(expired_pem.data()), expired_pem.size()));
  EXPECT_EQ(LoadError(other), "LAN certificate invalid or expired");
  const std::string future_pem = ReadText(future);
  PrivateFileStore::Write(other / "certificate.pem",
                          std::span(reinterpret_cast<const uint8_t*>(future_pem.data()), future_pem.size()));
  EXPECT_EQ(LoadError(other), "LAN certificate invalid or expired");
  PrivateFileStore::Write(other / "certificate.pem",
                          std::span(reinterpret_cast<const uint8_t*>(saved_cert.data()), saved_cert.size()));
  // With the first certificate back the folder loads again, so the refused loads changed nothing
  // that matters. It also ensures that the next error comes from the key alone.
  EXPECT_EQ(LoadError(other), "");
  // A well-formed key from another identity: it can be read, but its public half is not the one in
  // the certificate.
  const std::string foreign_key = ReadText(third / "private-key.pem");
  PrivateFileStore::Write(other / "private-key.pem",
                          std::span(reinterpret_cast<const uint8_t*>(foreign_key.data()), foreign_key.size()));
  EXPECT_EQ(LoadError(other), "LAN private key does not match certificate");
}

// A certificate that is gone breaks the identity like an unusable one; a
// certificate the file store refuses keeps the store's reason.
TEST_F(LanIdentityTest, AMissingCertificateIsAnInvalidOne) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string error;
  } rows[] = {
      {"removed", [](const fs::path& cert) { fs::remove(cert); }, "LAN certificate invalid or expired"},
      {"readable by others", [](const fs::path& cert) { fs::permissions(cert, fs::perms(0644)); },
       "private file must be owned by this user with mode 0600"},
  };
  // Each row damages a new identity in its own folder, so the certificate removed by one row is
  // not missing for the next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir temp("bv-lan-cert");
    const fs::path dir = temp.Path() / "lan";
    {
      Identity identity(dir, keys_);
      identity.LoadOrCreate();
    }
    row.damage(dir / "certificate.pem");
    EXPECT_EQ(LoadError(dir), row.error);
  }
}

TEST_F(LanIdentityTest, DocumentNormalisationTable) {
  Identity identity = Fresh();
  const std::string id = identity.device_id;
  // Wraps the settings in an otherwise valid document, so an error can come only from them.
  const auto with_settings = [&](nlohmann::json settings) {
    return nlohmann::json{{"device_id", id}, {"settings", std::move(settings)}, {"verifier", nullptr}, {"version", 1}};
  };
  struct Row {
    const char* name;
    nlohmann::json document;
    std::string error;
    nlohmann::json settings;  // checked when error is empty
  };
  const std::vector<Row> rows = {
      {"version 2", nlohmann::json{{"device_id", id}, {"version", 2}}, "Invalid LAN identity store", {}},
      {"upper-case id", nlohmann::json{{"device_id", std::string(32, 'A')}, {"version", 1}},
       "Invalid LAN identity store", {}},
      {"short id", nlohmann::json{{"device_id", std::string(31, 'a')}, {"version", 1}}, "Invalid LAN identity store",
       {}},
      {"old settings", with_settings({{"address", "192.168.1.5"}, {"port", 40000}, {"enabled", true}}), "",
       {{"address", "192.168.1.5"}, {"ports", {{"192.168.1.5", 40000}}}, {"version", 2}}},
      {"wildcard moved", with_settings({{"ports", {{"0.0.0.0", 5000}}}}), "",
       {{"address", ""}, {"ports", {{"::", 5000}}}, {"version", 2}}},
      {"wildcard dropped", with_settings({{"ports", {{"0.0.0.0", 5000}, {"::", 6000}}}}), "",
       {{"address", ""}, {"ports", {{"::", 6000}}}, {"version", 2}}},
      {"port 0", with_settings({{"ports", {{"::", 0}}}}), "Invalid LAN port settings", {}},
      {"port 70000", with_settings({{"ports", {{"::", 70000}}}}), "Invalid LAN port settings", {}},
      {"port -1", with_settings({{"ports", {{"::", -1}}}}), "Invalid LAN port settings", {}},
      {"float port", with_settings({{"ports", {{"::", 5000.0}}}}), "Invalid LAN port settings", {}},
      {"name key", with_settings({{"ports", {{"server.lan", 5000}}}}), "Invalid LAN port settings", {}},
      {"ports array", with_settings({{"ports", nlohmann::json::array()}}), "Invalid LAN port settings", {}},
      {"listen_all text", with_settings({{"listen_all", "yes"}}), "Invalid LAN listener mode", {}},
      {"settings array", with_settings(nlohmann::json::array()), "Invalid LAN settings", {}},
      {"bad address", with_settings({{"address", "server.lan"}}), "Invalid LAN listener address", {}},
      {"bad verifier", nlohmann::json{{"device_id", id}, {"verifier", {{"version", 3}, {"salt", "x"}, {"hash", "y"}}},
                                      {"version", 1}},
       "Invalid LAN password verifier", {}},
      {"legacy verifier",
       nlohmann::json{{"device_id", id},
                      {"verifier",
                       {{"version", 1}, {"algorithm", "scrypt-32768-8-1"}, {"salt", std::string(32, 'a')},
                        {"hash", std::string(64, 'b')}}},
                      {"version", 1}},
       "", {{"address", ""}, {"ports", nlohmann::json::object()}, {"version", 2}}},
  };
  for (const Row& row : rows) {
    // Only identity.json is replaced; the key and certificate from Fresh stay valid, so the
    // document alone decides whether the load succeeds.
    WriteDocument(Dir(), row.document);
    Identity loaded(Dir(), keys_);
    std::string error;
    try {
      loaded.LoadOrCreate();
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, row.error) << row.name;
    if (row.error.empty() && error.empty()) {
      EXPECT_EQ(loaded.document["settings"], row.settings) << row.name;
    }
  }
  // Loading does not write; the trust and attempt members go in memory only.
  WriteDocument(Dir(), nlohmann::json{{"device_id", id}, {"trust", 1}, {"password_attempts", 2}, {"version", 1}});
  Identity loaded(Dir(), keys_);
  loaded.LoadOrCreate();
  EXPECT_FALSE(loaded.document.contains("trust"));
  EXPECT_FALSE(loaded.document.contains("password_attempts"));
  EXPECT_TRUE(nlohmann::json::parse(ReadText(Dir() / "identity.json")).contains("trust"));
}

TEST_F(LanIdentityTest, PasswordCopyRoundTripsWithTheKeyOutsideTheFolder) {
  Identity identity = Fresh();
  // With nothing saved, reading gives an empty string, not an error, and must not create a key:
  // the write count stays 0.
  EXPECT_EQ(identity.LoadPasswordCopy(), "");
  EXPECT_EQ(keys_->writes, 0);
  const auto verifier = MakePasswordVerifier("Ab3dE9");
  identity.SavePassword("Ab3dE9", verifier);
  EXPECT_FALSE(fs::exists(Dir() / "password-key"));
  // The store files the key under the device id, so the id in identity.json is what leads back to
  // it.
  ASSERT_EQ(keys_->keys.count(identity.device_id), 1u);
  EXPECT_EQ(keys_->keys[identity.device_id].size(), 32u);
  EXPECT_EQ(identity.LoadPasswordCopy(), "Ab3dE9");
  const auto stored = nlohmann::json::parse(ReadText(Dir() / "identity.json"));
  EXPECT_EQ(stored["verifier"], verifier);
  // The file must not hold the password as plain text. The parse above has already shown that the
  // file exists, so an empty read cannot pass here.
  EXPECT_EQ(ReadText(Dir() / "identity.json").find("Ab3dE9"), std::string::npos);

  Identity reloaded(Dir(), keys_);
  reloaded.LoadOrCreate();
  // Works only because the reloaded object uses the same key store; the folder alone does not hold
  // the key.
  EXPECT_EQ(reloaded.LoadPasswordCopy(), "Ab3dE9");
  EXPECT_TRUE(VerifyPassword(reloaded.document["verifier"], "Ab3dE9"));

  // A copy, not a reference, so the second save cannot overwrite it. Saving the same password with
  // the same verifier and key must still change the nonce, and with it the data and tag.
  const auto first = identity.document["password"];
  identity.SavePassword("Ab3dE9", verifier);
  EXPECT_EQ(keys_->writes, 1);  // the key is made once
  for (const char* field : {"nonce", "data", "tag"}) EXPECT_NE(first[field], identity.document["password"][field]);
}

TEST_F(LanIdentityTest, TamperedCopiesAreRefused) {
  Identity identity = Fresh();
  const auto verifier = MakePasswordVerifier("Ab3dE9");
  identity.SavePassword("Ab3dE9", verifier);
  const nlohmann::json saved = identity.document;
  // Replaces the first hex digit with another valid one, '0' with '1' and anything else with '0'.
  // The text stays well formed and gets past the format checks, so the fault shows only on
  // decryption.
  const auto flip = [](std::string text) {
    text[0] = text[0] == '0' ? '1' : '0';
    return text;
  };
  struct Row {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string error;
  };
  // Two messages separate two stages: "Invalid" for a malformed record, "Cannot read" for a
  // well-formed one that does not decrypt. The copy is tied to the verifier it was saved with, so
  // another verifier made from the same password also fails. The version must be a JSON integer:
  // 1.0 is refused although it equals 1, and 3.4e77 does not fit an integer type at all.
  const std::vector<Row> rows = {
      {"data digit", [&](nlohmann::json& d) { d["password"]["data"] = flip(d["password"]["data"]); },
       "Cannot read saved LAN password"},
      {"tag digit", [&](nlohmann::json& d) { d["password"]["tag"] = flip(d["password"]["tag"]); },
       "Cannot read saved LAN password"},
      {"other verifier", [&](nlohmann::json& d) { d["verifier"] = MakePasswordVerifier("Ab3dE9"); },
       "Cannot read saved LAN password"},
      {"upper nonce",
       [&](nlohmann::json& d) {
         std::string nonce = d["password"]["nonce"];
         for (char& c : nonce) c = static_cast<char>(std::toupper(c));
         // A nonce made only of digits would survive the upper-casing unchanged; this puts in at
         // least one capital letter.
         nonce[0] = 'A';
         d["password"]["nonce"] = nonce;
       },
       "Invalid saved LAN password"},
      {"short data", [&](nlohmann::json& d) { d["password"]["data"] = "abcd"; }, "Invalid saved LAN password"},
      {"version 2", [&](nlohmann::json& d) { d["password"]["version"] = 2; }, "Invalid saved LAN password"},
      {"version with a fraction", [&](nlohmann::json& d) { d["password"]["version"] = 1.0; },
       "Invalid saved LAN password"},
      {"version past any integer", [&](nlohmann::json& d) { d["password"]["version"] = 3.4e77; },
       "Invalid saved LAN password"},
      {"algorithm", [&](nlohmann::json& d) { d["password"]["algorithm"] = "aes-128-gcm"; },
       "Invalid saved LAN password"},
  };
  for (const Row& row : rows) {
    // The rows edit the document in place, so each starts again from the saved state.
    identity.document = saved;
    row.change(identity.document);
    std::string error;
    try {
      identity.LoadPasswordCopy();
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, row.error) << row.name;
  }
  identity.document = saved;
  // One byte below and one above the 32-byte key, to check that the length must match exactly.
  for (size_t size : {31u, 33u}) {
    keys_->keys[identity.device_id].assign(size, 7);
    EXPECT_THROW(
        {
          try {
            identity.LoadPasswordCopy();
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid LAN password storage key");
            // Passes the exception on after its text is checked; if it were swallowed,
            // EXPECT_THROW would report that nothing was thrown.
            throw;
          }
        },
        std::runtime_error);
  }
  // With the key gone, neither reading nor saving recreates it.
  keys_->keys.clear();
  EXPECT_THROW(identity.LoadPasswordCopy(), std::runtime_error);
  EXPECT_THROW(identity.SavePassword("Ab3dE9", verifier), std::runtime_error);
  EXPECT_TRUE(keys_->keys.empty());
  // The failed save leaves the document as it was, including the copy whose key is gone.
  EXPECT_EQ(identity.document, saved);

  EXPECT_THROW(identity.SavePassword("Ab3dE", verifier), std::runtime_error);
  EXPECT_THROW(identity.SavePassword("Ab3dE9", nlohmann::json{{"version", 2}}), std::runtime_error);
}

TEST_F(LanIdentityTest, ListenerSettings) {
  Identity identity = Fresh();
  EXPECT_EQ(identity.PortFor("::"), 52888u);
  // Tells a default from a stored value: PortFor answers 52888 while no port is stored for the
  // address.
  EXPECT_FALSE(identity.HasPortFor("::"));
  identity.SetPortFor("::", 40000);
  EXPECT_EQ(identity.PortFor("::"), 40000u);
  EXPECT_TRUE(identity.HasPortFor("::"));
  // Port 0 and 65536 lie just outside the valid range, and server.lan is a name, not a literal
  // address. A bad port gets the same message as a bad address.
  for (const auto& [address, port] : std::vector<std::pair<std::string, uint32_t>>{
           {"::", 0}, {"::", 65536}, {"server.lan", 40000}}) {
    try {
      identity.SetPortFor(address, port);
      ADD_FAILURE() << address << " " << port;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid LAN listener address");
    }
  }
  try {
    // A valid literal, so it passes the address check, but it comes from a range reserved for
    // documentation that no interface should carry.
    identity.SetPortFor("192.0.2.77", 40000);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Selected LAN interface is unavailable");
  }

  const nlohmann::json before = identity.document;
  const std::string file_before = ReadText(Dir() / "identity.json");
  EXPECT_THROW(identity.SetListenPort(false, {{"10.0.0.2", 5000}, {"::", 0}}), std::runtime_error);
  EXPECT_EQ(identity.document, before);
  EXPECT_EQ(ReadText(Dir() / "identity.json"), file_before);
  // An empty map changes only the mode; the port stored for "::" stays 40000.
  identity.SetListenPort(true, {});
  EXPECT_EQ(identity.document["settings"]["listen_all"], true);
  EXPECT_EQ(identity.PortFor("::"), 40000u);
  // Given ports are merged into the stored ones, so the entry for "::", not named here, survives.
  identity.SetListenPort(false, {{"10.0.0.2", 5000}});
  EXPECT_EQ(identity.PortFor("10.0.0.2"), 5000u);
  EXPECT_EQ(identity.PortFor("::"), 40000u);
  // A new object reads the folder again, which shows that SetListenPort also saved its changes.
  Identity reloaded(Dir(), keys_);
  reloaded.LoadOrCreate();
  EXPECT_EQ(reloaded.document["settings"]["listen_all"], false);
  EXPECT_EQ(reloaded.PortFor("10.0.0.2"), 5000u);
}

}  // namespace
}  // namespace brennvale::lan
