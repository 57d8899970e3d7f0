// The stored password copy with its key in a real Secret Service:
// gnome-keyring on a private session bus the test starts. The LAN folder
// then holds the ciphertext but never the key.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lan/identity.h"
#include "lan/password.h"
#include "shell/testing/temp_dir.h"
#include "testing/desktop_services.h"
#include "trust/credential_store.h"

namespace brennvale::lan {
namespace {

namespace fs = std::filesystem;

TEST(LanPasswordKeyringTest, KeyLivesInTheSecretService) {
  brennvale::testing::SessionBus bus;
  std::string error;
  ASSERT_TRUE(bus.Start({.secret_service = true}, &error)) << error;
  bus.Export();
  ASSERT_TRUE(credential_store::Available());

  brennvale::testing::TempDir temp("bv-lan-keyring");
  const fs::path dir = temp.Path() / "lan";
  Identity identity(dir);
  identity.LoadOrCreate();
  identity.SavePassword("Ab3dE9", MakePasswordVerifier("Ab3dE9"));
  EXPECT_EQ(identity.LoadPasswordCopy(), "Ab3dE9");

  // A fresh object reads the copy back through the keyring.
  Identity reloaded(dir);
  reloaded.LoadOrCreate();
  EXPECT_EQ(reloaded.LoadPasswordCopy(), "Ab3dE9");

  // Nothing in the folder is the key: only the three identity files.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ++files;
    EXPECT_NE(entry.path().filename(), "password-key");
  }
  EXPECT_EQ(files, 3u);
  std::vector<uint8_t> key;
  ASSERT_TRUE(credential_store::Read(credential_store::SecretKind::kConnection,
                                     "brennvale.lan.password-key/" + identity.device_id, key));
  EXPECT_EQ(key.size(), 32u);

  // With the key gone from the keyring the copy cannot be read, and it is
  // not made again behind the user's back.
  ASSERT_TRUE(credential_store::Delete(credential_store::SecretKind::kConnection,
                                       "brennvale.lan.password-key/" + identity.device_id));
  EXPECT_THROW(reloaded.LoadPasswordCopy(), std::runtime_error);
  EXPECT_THROW(reloaded.SavePassword("Ab3dE9", MakePasswordVerifier("Ab3dE9")), std::runtime_error);
  bool not_found = false;
  EXPECT_FALSE(credential_store::Read(credential_store::SecretKind::kConnection,
                                      "brennvale.lan.password-key/" + identity.device_id, key, &not_found));
  EXPECT_TRUE(not_found);
}

}  // namespace
}  // namespace brennvale::lan
