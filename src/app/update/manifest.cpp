/*
 * Parses an update manifest with the project's JSON reader. A manifest has a version, optional
 * notes, and a map from platform keys to a url and a signature. Record shapes list the fields in
 * index order. update_platform_key picks the map key for this build at compile time.
 */
#include "app/update/manifest.h"

#include "json/reader.h"
#include "json/record.h"

namespace ovrel {

namespace {

using json::Presence;

constexpr json::Field kPlatformFields[] = {{"url", Presence::Required}, {"signature", Presence::Required}};
constexpr json::RecordShape kPlatformShape{"struct UpdatePlatform", "struct UpdatePlatform with 2 elements",
                                           kPlatformFields};

constexpr json::Field kManifestFields[] = {
    {"version", Presence::Required}, {"notes", Presence::Defaulted}, {"platforms", Presence::Required}};
constexpr json::RecordShape kManifestShape{"struct UpdateManifest", "struct UpdateManifest with 3 elements",
                                           kManifestFields};

bool read_platform(json::Reader& r, UpdatePlatform& p) {
  // read_record calls back with each field's index in kPlatformFields order, so 0 is url and any
  // other index is signature.
  return json::read_record(r, kPlatformShape, [&](std::size_t i) {
    return i == 0 ? r.read_string(p.url) : r.read_string(p.signature);
  });
}

bool read_manifest(json::Reader& r, UpdateManifest& m) {
  return json::read_record(r, kManifestShape, [&](std::size_t i) {
    switch (i) {
      case 0: return r.read_string(m.version);
      case 1: {
        // A null notes value leaves m.notes as it was.
        if (r.consume_null()) return true;
        std::string notes;
        if (!r.read_string(notes)) return false;
        m.notes = std::move(notes);
        return true;
      }
      default:
        return json::read_map(r, [&](const std::string& key) {
          UpdatePlatform platform;
          if (!read_platform(r, platform)) return false;
          // A repeated platform key fails the whole parse, with the key named in the message.
          if (!m.platforms.emplace(key, std::move(platform)).second) return r.fail_here("duplicate platform `" + key + "`");
          return true;
        });
    }
  });
}

}  // namespace

std::string_view update_platform_key() {
#if defined(_WIN32)
  return "windows-x86_64";
#else
  return "linux-x86_64";
#endif
}

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
  json::Reader reader(text);
  UpdateManifest manifest;
  // Success also needs finish() to pass. On either failure, the reader's error is prefixed with
  // "Invalid update manifest: ".
  if (read_manifest(reader, manifest) && reader.finish()) return manifest;
  return AppError::validation("Invalid update manifest: " + reader.error().display());
}

}  // namespace ovrel
