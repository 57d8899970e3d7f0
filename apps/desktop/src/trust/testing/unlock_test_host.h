#pragma once

// Stands in for a Windows or Linux host at its login screen: signs offers
// and results with its own Ed25519 key and opens submitted passwords with
// the X25519 key of the exchange.

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "trust/hex.h"
#include "trust/hpke.h"
#include "trust/unlock_exchange.h"

namespace brennvale::testing {

class UnlockTestHost {
 public:
  UnlockTestHost() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), recipient_(trust::hpke::GenerateKeyPair()) {
    if (!key_) throw std::runtime_error("test host key");
    uint8_t raw[32];
    size_t length = sizeof(raw);
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &length) != 1) throw std::runtime_error("test host key");
    public_key_ = trust::EncodeLowerHex(raw);
  }

  const std::string& PublicKey() const { return public_key_; }
  std::string RecipientKey() const { return trust::EncodeLowerHex(recipient_.public_key); }

  UnlockOffer MakeOffer(const std::string& nonce, const std::string& account) const {
    return {nonce, public_key_, RecipientKey(), account};
  }

  nlohmann::json OfferMessage(const UnlockOffer& offer, const std::string& binding) const {
    return {{"account", offer.account},
            {"host", offer.host},
            {"nonce", offer.nonce},
            {"op", "offer"},
            {"recipient", offer.recipient},
            {"signature", Sign(UnlockSigningInput(offer, binding))},
            {"type", UnlockStrings(UnlockFamilyOfAccount(offer.account)).type}};
  }

  // The password of a submit message, or nothing when it does not open.
  std::optional<std::string> Open(const nlohmann::json& submit, const UnlockOffer& offer,
                                  const std::string& binding) const {
    try {
      std::vector<uint8_t> enc;
      std::vector<uint8_t> ciphertext;
      if (!trust::DecodeLowerHex(submit.at("enc").get<std::string>(), enc) ||
          !trust::DecodeLowerHex(submit.at("ciphertext").get<std::string>(), ciphertext))
        return std::nullopt;
      const std::string info = UnlockSigningInput(offer, binding);
      trust::hpke::Context context = trust::hpke::SetupBaseR(
          enc, recipient_, std::span(reinterpret_cast<const uint8_t*>(info.data()), info.size()));
      const std::vector<uint8_t> plain = context.Open({}, ciphertext);
      return std::string(plain.begin(), plain.end());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  nlohmann::json ResultMessage(const UnlockOffer& offer, const std::string& status) const {
    const UnlockFamily family = UnlockFamilyOfAccount(offer.account);
    return {{"nonce", offer.nonce},
            {"op", "result"},
            {"signature", Sign(UnlockResultSigningInput(family, offer.nonce, status))},
            {"status", status},
            {"type", UnlockStrings(family).type}};
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct MdFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };

  std::string Sign(const std::string& text) const {
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    uint8_t signature[64];
    size_t length = sizeof(signature);
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const uint8_t*>(text.data()), text.size()) != 1)
      throw std::runtime_error("test host signing");
    return trust::EncodeLowerHex(signature);
  }

  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  trust::hpke::KeyPair recipient_;
  std::string public_key_;
};

}  // namespace brennvale::testing
