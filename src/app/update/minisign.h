#pragma once

// Minisign public keys and signatures (Ed25519 through OpenSSL), as the release tooling writes them, and the
// check of a package against them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/app_error.h"

namespace ovrel {

using MinisignKeyId = std::array<unsigned char, 8>;  // as stored: little-endian

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  std::array<unsigned char, 2> algorithm{};  // "Ed": over the package; "ED": over its BLAKE2b-512
  MinisignKeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};  // over `signature` followed by the trusted comment
};

// The key file: an untrusted comment line, then the base64 key line. Errors: "Invalid public key: {}".
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The key file itself in base64, the form the build settings carry.
Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view base64_file);

// The signature file: untrusted comment, signature line, trusted comment, global signature line.
// Errors: "Invalid signature: {}".
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);
Result<MinisignSignature> parse_minisign_signature_base64(std::string_view base64_file);

// Checks a package as it streams by; nothing is accepted until finish() says so. The algorithm and key
// id are checked when it is made.
class MinisignVerifier {
 public:
  static Result<MinisignVerifier> start(const MinisignPublicKey& key, const MinisignSignature& signature);
  MinisignVerifier(MinisignVerifier&&) noexcept;
  MinisignVerifier& operator=(MinisignVerifier&&) noexcept;
  ~MinisignVerifier();

  void update(std::string_view bytes);
  // Both signatures, the package's first. Errors: "Signature verification failed", "Trusted comment
  // verification failed".
  Result<void> finish();

 private:
  struct State;
  explicit MinisignVerifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Errors beyond the verifier's: "Unsupported signature algorithm", "Signature key id does not match the
// public key".
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view package);
// Reads the file in pieces; a prehashed ("ED") check holds one piece at a time, a legacy ("Ed") one the
// whole file.
Result<void> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                                  const std::filesystem::path& package);

}  // namespace ovrel
