/*
 * Parses minisign key and signature files and checks a package against them with Ed25519 through
 * OpenSSL. Key and signature lines are base64 blobs cut at fixed offsets: a two-byte algorithm, an
 * eight-byte key id, then the 32-byte key or the 64-byte signature. MinisignVerifier::start
 * refuses an unknown algorithm or a key id that differs from the key's. update feeds it package
 * bytes, and finish runs check_signatures, which verifies the package signature first and then the
 * global signature over the signature plus the trusted comment. verify_minisign and
 * verify_minisign_file drive the verifier over a package held in memory or a file read in pieces.
 */
#include "app/update/minisign.h"

#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "base/base64.h"

namespace ovrel {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Pieces of 1 MiB (1 << 20 bytes) bound how much of a file a prehashed check holds at once.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

// Splits off the next line, without its "\n" or "\r\n"; nothing when the text is used up.
std::optional<std::string_view> next_line(std::string_view& text) {
  // An empty rest yields nothing, so a file that ends early stops the parsers with a "missing ..."
  // error instead of an empty line.
  if (text.empty()) return std::nullopt;
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  // With no newline left, the whole rest is the last line and the text becomes empty. For "a\r\nb"
  // this returns "a" and leaves "b".
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Callers must pass at least N bytes. Each call below slices exactly N bytes from a decoded blob
// whose length was checked first.
template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Builds a one-shot Ed25519 verification. A failed OpenSSL allocation or init counts as a failed
// check, never as a pass. The signature is always read as 64 bytes.
bool ed25519_verify(const std::array<unsigned char, 32>& key, const unsigned char* signature,
                    const unsigned char* message, std::size_t size) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature, 64, message, size) == 1;
}

AppError invalid_key(std::string_view why) { return AppError::validation("Invalid public key: " + std::string(why)); }
AppError invalid_signature(std::string_view why) {
  return AppError::validation("Invalid signature: " + std::string(why));
}

// The signature over what was signed (the package, or its hash), then the one over the trusted comment.
Result<void> check_signatures(const MinisignPublicKey& key, const MinisignSignature& signature,
                              const unsigned char* signed_bytes, std::size_t size) {
  if (!ed25519_verify(key.key, signature.signature.data(), signed_bytes, size)) {
    return AppError::validation("Signature verification failed");
  }
  // The global signature covers the 64 raw signature bytes followed by the trusted comment without
  // its "trusted comment: " prefix, so an altered comment fails the second check even when the
  // package signature holds.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  if (!ed25519_verify(key.key, signature.global_signature.data(),
                      reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size())) {
    return AppError::validation("Trusted comment verification failed");
  }
  return {};
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  auto comment = next_line(file_text);
  // Only the first line's prefix is checked; its text is not used.
  if (!comment || !comment->starts_with(kUntrusted)) return invalid_key("missing untrusted comment");
  auto key_line = next_line(file_text);
  if (!key_line) return invalid_key("missing key line");
  auto decoded = base64_decode(*key_line);
  if (!decoded) return invalid_key("key line is not base64");
  // 42 bytes, as the slices below take them: two for the algorithm, eight of key id and 32 of
  // Ed25519 key.
  if (decoded->size() != 42) return invalid_key("key line has the wrong length");
  if (decoded->compare(0, 2, "Ed") != 0) return invalid_key("not an Ed25519 key");
  MinisignPublicKey key;
  copy_bytes(key.key_id, std::string_view(*decoded).substr(2, 8));
  copy_bytes(key.key, std::string_view(*decoded).substr(10, 32));
  return key;
}

Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return invalid_key("not base64");
  return parse_minisign_public_key(*file);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  auto comment = next_line(file_text);
  if (!comment || !comment->starts_with(kUntrusted)) return invalid_signature("missing untrusted comment");
  auto signature_line = next_line(file_text);
  if (!signature_line) return invalid_signature("missing signature line");
  auto signature = base64_decode(*signature_line);
  // 74 bytes: two algorithm bytes, eight of key id and 64 of signature. The algorithm itself is
  // judged later, by MinisignVerifier::start.
  if (!signature || signature->size() != 74) return invalid_signature("malformed signature line");
  auto trusted = next_line(file_text);
  if (!trusted || !trusted->starts_with(kTrusted)) return invalid_signature("missing trusted comment");
  auto global_line = next_line(file_text);
  if (!global_line) return invalid_signature("missing global signature line");
  auto global = base64_decode(*global_line);
  if (!global || global->size() != 64) return invalid_signature("malformed global signature line");

  // Nothing after the global signature line is read.
  MinisignSignature out;
  copy_bytes(out.algorithm, std::string_view(*signature).substr(0, 2));
  copy_bytes(out.key_id, std::string_view(*signature).substr(2, 8));
  copy_bytes(out.signature, std::string_view(*signature).substr(10, 64));
  out.trusted_comment = std::string(trusted->substr(kTrusted.size()));
  copy_bytes(out.global_signature, *global);
  return out;
}

Result<MinisignSignature> parse_minisign_signature_base64(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return invalid_signature("not base64");
  return parse_minisign_signature(*file);
}

// Everything a verifier needs between start and finish. `hash` is set only for prehashed
// signatures, and `whole` grows only for legacy ones.
struct MinisignVerifier::State {
  MinisignPublicKey key;
  MinisignSignature signature;
  bool prehashed = false;
  MdCtx hash;
  std::string whole;  // legacy signatures cover the package itself
};

MinisignVerifier::MinisignVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
MinisignVerifier::MinisignVerifier(MinisignVerifier&&) noexcept = default;
MinisignVerifier& MinisignVerifier::operator=(MinisignVerifier&&) noexcept = default;
MinisignVerifier::~MinisignVerifier() = default;

Result<MinisignVerifier> MinisignVerifier::start(const MinisignPublicKey& key, const MinisignSignature& signature) {
  // Only "Ed" and "ED" are accepted, and case matters, so "ed" is refused.
  const bool legacy = signature.algorithm[0] == 'E' && signature.algorithm[1] == 'd';
  const bool prehashed = signature.algorithm[0] == 'E' && signature.algorithm[1] == 'D';
  if (!legacy && !prehashed) return AppError::validation("Unsupported signature algorithm");
  // Comparing key ids before any hashing turns away a signature made with another key without
  // reading the package.
  if (signature.key_id != key.key_id) return AppError::validation("Signature key id does not match the public key");
  auto state = std::make_unique<State>();
  state->key = key;
  state->signature = signature;
  state->prehashed = prehashed;
  if (prehashed) {
    // A missing BLAKE2b-512 is an internal error, not a validation one, since the signature itself
    // was never judged.
    state->hash.reset(EVP_MD_CTX_new());
    if (!state->hash || EVP_DigestInit_ex(state->hash.get(), EVP_blake2b512(), nullptr) != 1) {
      return AppError::internal("BLAKE2b-512 is not available");
    }
  }
  return MinisignVerifier(std::move(state));
}

void MinisignVerifier::update(std::string_view bytes) {
  // Prehashed input is hashed as it arrives, so memory stays flat. Legacy input is copied whole,
  // because Ed25519 needs the complete message.
  if (state_->prehashed) {
    EVP_DigestUpdate(state_->hash.get(), bytes.data(), bytes.size());
  } else {
    state_->whole.append(bytes);
  }
}

Result<void> MinisignVerifier::finish() {
  State& s = *state_;
  if (!s.prehashed) {
    return check_signatures(s.key, s.signature, reinterpret_cast<const unsigned char*>(s.whole.data()), s.whole.size());
  }
  std::array<unsigned char, 64> digest{};
  unsigned int size = 0;
  // BLAKE2b-512 yields 64 bytes. Any other size, or a failed final step, is reported as a failed
  // verification.
  if (EVP_DigestFinal_ex(s.hash.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return AppError::validation("Signature verification failed");
  }
  // For "ED" the Ed25519 signature covers the 64-byte digest, not the package.
  return check_signatures(s.key, s.signature, digest.data(), digest.size());
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view package) {
  auto verifier = MinisignVerifier::start(key, signature);
  if (!verifier.ok()) return std::move(verifier).error();
  // start has already refused anything but "Ed" and "ED", so a lowercase 'd' here means a legacy
  // signature.
  if (signature.algorithm[1] == 'd') {
    // Legacy signatures cover the package itself; it is at hand whole, so no copy.
    return check_signatures(key, signature, reinterpret_cast<const unsigned char*>(package.data()), package.size());
  }
  // A 2.5 MiB package goes in as three pieces: 1 MiB, 1 MiB, then 0.5 MiB. An empty package feeds
  // nothing, and finish hashes zero bytes.
  for (std::size_t at = 0; at < package.size(); at += kReadPiece) verifier->update(package.substr(at, kReadPiece));
  return verifier->finish();
}

Result<void> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                                  const std::filesystem::path& package) {
  auto verifier = MinisignVerifier::start(key, signature);
  if (!verifier.ok()) return std::move(verifier).error();
  std::ifstream in(package, std::ios::binary);
  if (!in) return AppError::io("cannot open " + package.string());
  std::vector<char> piece(kReadPiece);
  // The last read stops short at end of file and clears the stream's good state. gcount still
  // reports the partial piece, so its bytes are fed before the loop ends.
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const std::streamsize got = in.gcount();
    if (got > 0) verifier->update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
  }
  // End of file also sets failbit, so only badbit marks a real read error.
  if (in.bad()) return AppError::io("cannot read " + package.string());
  return verifier->finish();
}

}  // namespace ovrel
