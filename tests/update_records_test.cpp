/*
 * Tests the update records. parse_semver accepts only strict semantic version strings, and
 * compare_semver orders them by the standard's precedence. parse_update_manifest either reads the
 * release manifest or reports one error message that carries a line and a column.
 * default_updater_settings supplies an endpoint and a key that Updater::build accepts. The
 * platform check passes only on a Linux x86-64 build.
 */
#include <string>

#include <gtest/gtest.h>

#include "app/update/manifest.h"
#include "app/update/semver.h"
#include "app/update/updater.h"
#include "base/base64.h"

namespace ovrel {
namespace {

TEST(SemVer, OnlyStrictSemanticVersionsParse) {
  // The largest valid entry is the largest 64-bit unsigned value, so numeric parts parse up to
  // that bound; the invalid list holds the value one above it, which must be rejected.
  const char* valid[] = {"0.0.0", "1.1.1", "10.20.30", "1.1.2-prerelease+meta", "1.0.0-alpha.1", "1.0.0-0.3.7",
                         "1.0.0-x-y-z.--", "1.0.0+0.build.1-rc.10000aaa-kk-0.1", "18446744073709551615.0.0",
                         "1.0.0-alpha+001"};
  for (const char* v : valid) EXPECT_TRUE(parse_semver(v).has_value()) << v;
  // The rejected cases cover missing or extra parts, leading zeros in numeric identifiers, empty
  // identifiers, characters other than ASCII letters, digits and hyphen, surrounding spaces, and a
  // second plus sign.
  const char* invalid[] = {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.1.1", "1.01.1", "1.1.01", "1.1.1-", "1.1.1+",
                           "1.1.1-01", "1.1.1-alpha..1", "1.1.1-alpha_1", " 1.1.1", "1.1.1 ", "1.-1.1",
                           "18446744073709551616.0.0", "1.1.1+a+b", "1.1.1-é"};
  for (const char* v : invalid) EXPECT_FALSE(parse_semver(v).has_value()) << v;
}

TEST(SemVer, PrecedenceFollowsTheStandard) {
  // Each is lower than the next (the standard's own list, then numbers across digit counts).
  const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.0.1",      "1.1.0-0",
                             "1.1.0",         "1.1.1-rc.1",   "1.1.1",            "1.1.2",      "1.2.0",
                             "1.10.0",        "2.0.0",        "10.0.0"};
  // Each neighbouring pair is checked in both orders, which catches a comparison whose sign does
  // not flip when its arguments are swapped.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = *parse_semver(ascending[i]);
    auto b = *parse_semver(ascending[i + 1]);
    EXPECT_LT(compare_semver(a, b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_semver(b, a), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata after the plus sign plays no part in precedence.
  EXPECT_EQ(compare_semver(*parse_semver("1.1.1+build.5"), *parse_semver("1.1.1")), 0);
  // Numeric prerelease identifiers wider than 64 bits still compare as numbers: twenty nines sort
  // below the 21-digit value, whereas text order would put the value starting with 1 first.
  EXPECT_LT(compare_semver(*parse_semver("1.0.0-99999999999999999999"), *parse_semver("1.0.0-100000000000000000000")), 0);
}

TEST(UpdateManifest, ReadsVersionNotesAndPlatforms) {
  // The keys inside a platform entry may come in any order, and unknown keys such as extra are
  // ignored.
  auto m = parse_update_manifest(R"({"version":"1.2.0","notes":"Fixes","pub_date":"2026-01-01T00:00:00Z",
      "platforms":{"linux-x86_64":{"url":"https://r/p.tar.gz","signature":"c2ln"},
                   "windows-x86_64":{"signature":"d2lu","url":"https://r/p.exe","extra":1}}})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->version, "1.2.0");
  EXPECT_EQ(m->notes, "Fixes");
  ASSERT_EQ(m->platforms.size(), 2u);
  EXPECT_EQ(m->platforms.at("linux-x86_64").url, "https://r/p.tar.gz");
  EXPECT_EQ(m->platforms.at("windows-x86_64").signature, "d2lu");
  EXPECT_EQ(update_platform_key(), "linux-x86_64");

  // The column marks where parsing stopped. For example, the second text is 29 characters long and
  // its missing field is reported at column 29, its closing brace; the trailing x sits at column
  // 36.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "Invalid update manifest: EOF while parsing a value at line 1 column 0"},
      {R"({"notes":null,"platforms":{}})", "Invalid update manifest: missing field `version` at line 1 column 29"},
      {R"({"version":"1.2.0"})", "Invalid update manifest: missing field `platforms` at line 1 column 19"},
      {R"({"version":1,"platforms":{}})", "Invalid update manifest: invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://r"}}})",
       "Invalid update manifest: missing field `signature` at line 1 column 66"},
      {R"({"version":"1.2.0","platforms":{"a":{"url":"u","signature":"s"},"a":{"url":"u","signature":"s"}}})",
       "Invalid update manifest: duplicate platform `a` at line 1 column 95"},
      {R"({"version":"1.2.0","platforms":{}} x)", "Invalid update manifest: trailing characters at line 1 column 36"},
  };
  // ASSERT stops at the first text that parses unexpectedly, so error() is never read from a
  // success.
  for (const auto& c : cases) {
    auto parsed = parse_update_manifest(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.error) << c.text;
  }
}

TEST(UpdaterSettings, TheBuiltInEndpointAndKeyMakeAnUpdater) {
  const UpdaterSettings settings = default_updater_settings();
  EXPECT_TRUE(settings.endpoint.starts_with("https://")) << settings.endpoint;
  EXPECT_TRUE(settings.endpoint.ends_with("/ovrel/latest.json")) << settings.endpoint;
  // The setting holds the key as encoded text of a fixed length.
  EXPECT_EQ(settings.public_key.size(), 152u);
  auto built = Updater::build(settings, "1.1.1");
  EXPECT_TRUE(built.ok()) << built.error().message();
  // The built-in key is a public key file, nothing more.
  auto file = base64_decode(settings.public_key);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->starts_with("untrusted comment: minisign public key ")) << *file;
}

}  // namespace
}  // namespace ovrel
