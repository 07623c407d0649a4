#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ovrel::testing {

// A minisign key pair made with OpenSSL at run time, signing as the minisign tool does. Test-only: the
// program itself never holds a secret key.
class MinisignTestKey {
 public:
  using KeyId = std::array<unsigned char, 8>;

  // A fresh Ed25519 key; with `key_id`, that id instead of a random one.
  explicit MinisignTestKey(std::optional<KeyId> key_id = std::nullopt);
  ~MinisignTestKey();
  MinisignTestKey(MinisignTestKey&&) noexcept;
  MinisignTestKey& operator=(MinisignTestKey&&) noexcept;

  const KeyId& key_id() const { return key_id_; }
  // "untrusted comment: minisign public key {ID}\n{base64 key}\n", and that file in base64.
  std::string public_key_file() const;
  std::string public_key_base64() const;

  // A signature file: "ED" over BLAKE2b-512 of the data when prehashed, else "Ed" over the data itself.
  // `algorithm` overrides the two bytes written (the signature is made as for "ED").
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:1700000000\tfile:ovrel-package",
                   std::optional<std::string> algorithm = std::nullopt) const;
  std::string sign_base64(std::string_view data, bool prehashed = true) const;

 private:
  struct Pkey;
  std::unique_ptr<Pkey> key_;
  KeyId key_id_{};
};

// Replaces the first line that starts with `prefix` in a signature file with `replacement`.
std::string replace_line(std::string file, std::string_view prefix, std::string_view replacement);

}  // namespace ovrel::testing
