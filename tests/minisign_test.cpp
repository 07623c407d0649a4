/*
 * Tests the minisign signature check. Signatures and public keys from a test signer are parsed and
 * verified against in-memory packages and against files read from disk. Malformed key and
 * signature files must each be refused with their own message. Where the minisign tool is
 * installed, keys and signatures are exchanged with it in both directions. The helpers reduce each
 * parse-then-verify to one string, "ok" or an error message, so table cases compare a single
 * value.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/update/minisign.h"
#include "base/base64.h"
#include "support/minisign_signer.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

namespace fs = std::filesystem;
using testing::MinisignTestKey;
using testing::replace_line;

// A short text prefix of 18 bytes followed by 3000 bytes of 0x7f, 3018 bytes in all, so flipping
// byte 1234 or cutting to 100 bytes both land inside the package.
const std::string kPackage = "an update package\n" + std::string(3000, '\x7f');

// Parses the test key's public key file, recording a non-fatal test failure with the parser's
// message when it is refused.
MinisignPublicKey public_key(const MinisignTestKey& key) {
  auto parsed = parse_minisign_public_key(key.public_key_file());
  EXPECT_TRUE(parsed.ok()) << parsed.error().message();
  return *parsed;
}

// The outcome of checking `package` against `signature_file`: "ok" or the error's text.
std::string outcome(const MinisignPublicKey& key, const std::string& signature_file, const std::string& package) {
  // A signature that fails to parse yields the parse error's message, so parse refusals and
  // verification failures are compared the same way.
  auto signature = parse_minisign_signature(signature_file);
  if (!signature.ok()) return signature.error().message();
  auto verified = verify_minisign(key, *signature, package);
  return verified.ok() ? "ok" : verified.error().message();
}

// Each case signs inside its lambda at loop time, and every signature is checked against the one
// trusted key; the fourth argument of sign sets the algorithm written into the signature, and "ed"
// being refused shows the algorithm match is case-sensitive.
TEST(Minisign, SignaturesAreCheckedForAlgorithmKeyIdPackageAndTrustedComment) {
  const MinisignTestKey key;
  const MinisignTestKey other;
  // A different key that carries key's id, so the key id check passes and the refusal must come
  // from the signature itself.
  const MinisignTestKey same_id_other_key(key.key_id());
  std::string flipped = kPackage;
  // Same length as kPackage with one bit of one byte changed.
  flipped[1234] ^= 0x01;

  struct Case {
    const char* name;
    std::function<std::string()> signature;
    std::string package;
    std::string expected;
  } cases[] = {
      {"prehashed", [&] { return key.sign(kPackage, true); }, kPackage, "ok"},
      {"legacy", [&] { return key.sign(kPackage, false); }, kPackage, "ok"},
      {"empty package", [&] { return key.sign("", true); }, "", "ok"},
      {"prehashed, one flipped byte", [&] { return key.sign(kPackage, true); }, flipped, "Signature verification failed"},
      {"legacy, one flipped byte", [&] { return key.sign(kPackage, false); }, flipped, "Signature verification failed"},
      {"prehashed signature read as legacy", [&] { return key.sign(kPackage, true, "c", "Ed"); }, kPackage,
       "Signature verification failed"},
      {"cut package", [&] { return key.sign(kPackage, true); }, kPackage.substr(0, 100), "Signature verification failed"},
      {"trusted comment changed",
       [&] { return replace_line(key.sign(kPackage, true), "trusted comment: ", "trusted comment: timestamp:1\tfile:x"); },
       kPackage, "Trusted comment verification failed"},
      {"another key", [&] { return other.sign(kPackage, true); }, kPackage,
       "Signature key id does not match the public key"},
      {"another key with the same id", [&] { return same_id_other_key.sign(kPackage, true); }, kPackage,
       "Signature verification failed"},
      {"algorithm Ex", [&] { return key.sign(kPackage, true, "c", "Ex"); }, kPackage, "Unsupported signature algorithm"},
      {"algorithm ed", [&] { return key.sign(kPackage, true, "c", "ed"); }, kPackage, "Unsupported signature algorithm"},
  };
  // Parsed once from key; the "another key" cases differ only in who signed.
  const MinisignPublicKey trusted = public_key(key);
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(trusted, c.signature(), c.package), c.expected) << c.name;
  }
}

TEST(Minisign, MalformedFilesAreRefusedWithTheirReason) {
  const MinisignTestKey key;
  // Each signature case below starts from this valid file with one line swapped out or the file
  // cut short.
  const std::string good = key.sign(kPackage);
  struct Case {
    const char* name;
    std::string file;
    std::string expected;
  } signature_cases[] = {
      {"empty", "", "Invalid signature: missing untrusted comment"},
      {"no untrusted comment", replace_line(good, "untrusted comment: ", "comment: x"),
       "Invalid signature: missing untrusted comment"},
      {"signature line not base64", replace_line(good, "RU", "RU*"), "Invalid signature: malformed signature line"},
      {"signature line short", replace_line(good, "RU", base64_encode(std::string(73, 'E'))),
       "Invalid signature: malformed signature line"},
      {"no trusted comment", replace_line(good, "trusted comment: ", "comment: x"),
       "Invalid signature: missing trusted comment"},
      {"cut after the trusted comment", good.substr(0, good.find('\n', good.find("\ntrusted comment: ") + 1) + 1),
       "Invalid signature: missing global signature line"},
  };
  // ASSERT_FALSE stops the test at the first malformed file that is accepted, before its error is
  // read.
  for (const auto& c : signature_cases) {
    auto parsed = parse_minisign_signature(c.file);
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error().message(), c.expected) << c.name;
  }
  // The base64 entry point takes the whole signature file encoded; text with spaces and '!' is
  // refused before any line is parsed.
  auto not_base64 = parse_minisign_signature_base64("not base64!");
  ASSERT_FALSE(not_base64.ok());
  EXPECT_EQ(not_base64.error().message(), "Invalid signature: not base64");

  // The "no comment" case drops the first line of this file, and the "no key line" case keeps only
  // that first line.
  const std::string pub = key.public_key_file();
  struct KeyCase {
    const char* name;
    std::string text;
    std::string expected;
  } key_cases[] = {
      {"no comment", pub.substr(pub.find('\n') + 1), "Invalid public key: missing untrusted comment"},
      {"no key line", pub.substr(0, pub.find('\n') + 1), "Invalid public key: missing key line"},
      {"key line short", "untrusted comment: k\n" + base64_encode("Ed" + std::string(39, 'k')) + "\n",
       "Invalid public key: key line has the wrong length"},
      {"not Ed25519", "untrusted comment: k\n" + base64_encode("Xy" + std::string(40, 'k')) + "\n",
       "Invalid public key: not an Ed25519 key"},
  };
  // A key line of "Ed" plus 39 bytes is 41 bytes and must fail on length, while "Xy" plus 40 bytes
  // has the right length and must fail on the algorithm.
  for (const auto& c : key_cases) {
    auto parsed = parse_minisign_public_key(c.text);
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error().message(), c.expected) << c.name;
  }
  // The configured form is the whole file in base64: 152 characters for a minisign key file.
  EXPECT_EQ(key.public_key_base64().size(), 152u);
  // The 152-character configured form parses back into a key.
  EXPECT_TRUE(parse_minisign_public_key_base64(key.public_key_base64()).ok());
}

// Signature checks must give the same result when the package is read from a file.
TEST(Minisign, FilesAreCheckedInPieces) {
  testing::TempHome home;
  const MinisignTestKey key;
  // Three mebibytes plus 17 bytes, so the file does not end on a whole mebibyte.
  std::string package(3 * 1024 * 1024 + 17, '\0');
  // (i * 131) >> 3 truncated to a byte gives content that varies along the file instead of one
  // repeated value.
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 131) >> 3);
  const fs::path file = home.home() / "package.bin";
  testing::write_file(file, package);
  // Both the prehashed and the legacy signatures of the same file must verify.
  for (bool prehashed : {true, false}) {
    auto signature = parse_minisign_signature(key.sign(package, prehashed));
    ASSERT_TRUE(signature.ok());
    EXPECT_TRUE(verify_minisign_file(public_key(key), *signature, file).ok()) << prehashed;
  }
  package[2 * 1024 * 1024] ^= 0x40;
  testing::write_file(file, package);
  // Signed over a different package of the same size, so only the content differs and the refusal
  // must be a verification failure.
  auto signature = parse_minisign_signature(key.sign(std::string(package.size(), 'x')));
  ASSERT_TRUE(signature.ok());
  auto refused = verify_minisign_file(public_key(key), *signature, file);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Signature verification failed");
}

// Debian's minisign tool makes the keys and signatures; ours must read and check them.
class MinisignInterop : public ::testing::Test {
 protected:
  // Every test of this fixture is skipped when `minisign -v` cannot run.
  void SetUp() override {
    if (std::system("minisign -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed (scripts/setup.sh)";
  }

  // Output is discarded; the raw status from std::system is returned, and 0 means the command
  // succeeded.
  static int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

  testing::TempHome home_;
};

TEST_F(MinisignInterop, KeysAndSignaturesOfTheToolVerifyAndOneFlippedByteFails) {
  const fs::path dir = home_.home();
  const std::string pub = (dir / "tool.pub").string();
  const std::string sec = (dir / "tool.key").string();
  // -G makes a key pair and -W leaves the secret key without a password, so signing below needs no
  // input.
  ASSERT_EQ(run("minisign -G -W -p " + pub + " -s " + sec), 0);
  auto key = parse_minisign_public_key(testing::read_file(pub));
  ASSERT_TRUE(key.ok()) << key.error().message();
  // The same public key must also parse through the base64 configured form.
  auto key_from_base64 = parse_minisign_public_key_base64(base64_encode(testing::read_file(pub)));
  ASSERT_TRUE(key_from_base64.ok());

  const fs::path package = dir / "package.bin";
  testing::write_file(package, kPackage);
  struct Case {
    const char* name;
    const char* flags;
    const char* algorithm;
  } cases[] = {{"prehashed (the default)", "", "ED"}, {"legacy", "-l", "Ed"}};
  for (const auto& c : cases) {
    // Named after the algorithm, so the two cases write distinct signature files.
    const std::string sig = (dir / (std::string(c.algorithm) + ".minisig")).string();
    ASSERT_EQ(run(std::string("minisign -S ") + c.flags + " -s " + sec + " -m " + package.string() + " -x " + sig +
                  " -t 'ovrel 9.9.9'"),
              0)
        << c.name;
    // Parsed through the base64 entry point, as a configured signature would be.
    auto signature = parse_minisign_signature_base64(base64_encode(testing::read_file(sig)));
    ASSERT_TRUE(signature.ok()) << c.name;
    EXPECT_EQ(std::string(signature->algorithm.begin(), signature->algorithm.end()), c.algorithm) << c.name;
    EXPECT_EQ(signature->trusted_comment, "ovrel 9.9.9") << c.name;
    EXPECT_TRUE(verify_minisign(*key, *signature, kPackage).ok()) << c.name;
    EXPECT_TRUE(verify_minisign_file(*key, *signature, package).ok()) << c.name;

    std::string flipped = kPackage;
    // A single bit flip at byte 7 must make a tool-made signature fail.
    flipped[7] ^= 0x20;
    auto refused = verify_minisign(*key, *signature, flipped);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().message(), "Signature verification failed") << c.name;
  }

  // And the other way round: the tool accepts what our test signer writes, so the fixtures are real.
  const MinisignTestKey ours;
  // Our public key and both signature kinds are written to disk so the tool can read them.
  testing::write_file(dir / "ours.pub", ours.public_key_file());
  testing::write_file(dir / "ours.minisig", ours.sign(kPackage, true));
  testing::write_file(dir / "ours-legacy.minisig", ours.sign(kPackage, false));
  // -V verifies with the tool; a zero status means it accepted our prehashed signature, and the
  // next call checks the legacy one.
  EXPECT_EQ(run("minisign -V -p " + (dir / "ours.pub").string() + " -m " + package.string() + " -x " +
                (dir / "ours.minisig").string()),
            0);
  EXPECT_EQ(run("minisign -V -p " + (dir / "ours.pub").string() + " -m " + package.string() + " -x " +
                (dir / "ours-legacy.minisig").string()),
            0);
}

}  // namespace
}  // namespace ovrel
