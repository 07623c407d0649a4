/*
 * Builds minisign-format public key and signature files from an Ed25519 key that OpenSSL generates
 * in the process. `Pkey` owns the OpenSSL key and frees it when the test key is destroyed. The
 * file-local helpers sign, hash and lay out the key id bytes. A signature file has a signature
 * line of algorithm bytes, key id and signature, and a global signature over that signature
 * followed by the trusted comment. `replace_line` lets a test swap one line of such a file.
 */
#include "support/minisign_signer.h"

#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/base64.h"

namespace ovrel::testing {

// Keeps the OpenSSL type out of the header. `EVP_PKEY_free` accepts null, so destruction after a
// failed key generation still works.
struct MinisignTestKey::Pkey {
  EVP_PKEY* key = nullptr;
  ~Pkey() { EVP_PKEY_free(key); }
};

namespace {

// Ed25519 in OpenSSL signs in one shot, with no separate digest, which is why every digest
// argument is null. The context is freed before any throw, and a result other than 64 bytes counts
// as a failure.
std::string ed25519_sign(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char signature[64];
  std::size_t size = sizeof signature;
  const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || size != 64) throw std::runtime_error("Ed25519 signing failed");
  return std::string(reinterpret_cast<const char*>(signature), size);
}

// The 64-byte digest is the message that a prehashed signature signs.
std::string blake2b512(std::string_view data) {
  unsigned char digest[64];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_blake2b512(), nullptr) != 1) {
    throw std::runtime_error("BLAKE2b-512 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string bytes_of(const MinisignTestKey::KeyId& id) { return std::string(reinterpret_cast<const char*>(id.data()), id.size()); }

}  // namespace

// Throws if key generation fails. Without `key_id`, the eight id bytes are filled at random.
MinisignTestKey::MinisignTestKey(std::optional<KeyId> key_id) : key_(std::make_unique<Pkey>()) {
  key_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key_->key == nullptr) throw std::runtime_error("Ed25519 key generation failed");
  if (key_id) {
    key_id_ = *key_id;
  } else {
    RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size()));
  }
}

MinisignTestKey::~MinisignTestKey() = default;
MinisignTestKey::MinisignTestKey(MinisignTestKey&&) noexcept = default;
MinisignTestKey& MinisignTestKey::operator=(MinisignTestKey&&) noexcept = default;

// The id is printed in hex from its last byte to its first. The encoded line is "Ed", then the
// eight id bytes, then the 32-byte raw key: 42 bytes before base64.
std::string MinisignTestKey::public_key_file() const {
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  EVP_PKEY_get_raw_public_key(key_->key, raw, &size);
  std::string id_hex;
  for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) id_hex += fmt::format("{:02X}", *it);
  const std::string line = "Ed" + bytes_of(key_id_) + std::string(reinterpret_cast<const char*>(raw), size);
  return fmt::format("untrusted comment: minisign public key {}\n{}\n", id_hex, base64_encode(line));
}

// Base64 of the whole file text, including the comment line.
std::string MinisignTestKey::public_key_base64() const { return base64_encode(public_key_file()); }

std::string MinisignTestKey::sign(std::string_view data, bool prehashed, std::string_view trusted_comment,
                                  std::optional<std::string> algorithm) const {
  // When prehashed, the signed message is the BLAKE2b-512 digest of the data, not the data itself.
  const std::string signature = prehashed ? ed25519_sign(key_->key, blake2b512(data)) : ed25519_sign(key_->key, data);
  // An override changes only the two bytes written; the signature is still made according to
  // `prehashed`.
  const std::string written_algorithm = algorithm.value_or(prehashed ? "ED" : "Ed");
  // The global signature covers the raw signature bytes followed by the trusted comment. Changing
  // either one therefore no longer matches it.
  const std::string global = ed25519_sign(key_->key, signature + std::string(trusted_comment));
  return fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                     base64_encode(written_algorithm + bytes_of(key_id_) + signature), trusted_comment,
                     base64_encode(global));
}

// Uses the default trusted comment.
std::string MinisignTestKey::sign_base64(std::string_view data, bool prehashed) const {
  return base64_encode(sign(data, prehashed));
}

// Replaces only the text of the matching line and keeps its line break. A last line without a
// break is checked too. Throws when no line matches, so a mistyped prefix fails the test instead
// of leaving the file unchanged.
std::string replace_line(std::string file, std::string_view prefix, std::string_view replacement) {
  std::size_t start = 0;
  while (start < file.size()) {
    const std::size_t end = file.find('\n', start);
    const std::size_t length = (end == std::string::npos ? file.size() : end) - start;
    if (std::string_view(file).substr(start, length).starts_with(prefix)) {
      file.replace(start, length, replacement);
      return file;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw std::runtime_error("no line starts with " + std::string(prefix));
}

}  // namespace ovrel::testing
