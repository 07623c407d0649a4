#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovrel::pages {

// The web pages built into the program: each file Brotli-compressed under its request path ("/index.html"),
// with the SHA-256 source expressions of the scripts that the pages' policy admits.
struct AssetEntry {
  std::string_view path;
  std::span<const unsigned char> brotli;
  std::size_t size = 0;  // uncompressed
};

struct PageScripts {
  std::string_view page;
  std::span<const std::string_view> hashes;  // of the page's inline scripts
};

struct AssetTable {
  std::span<const AssetEntry> entries;  // sorted by path
  std::span<const std::string_view> script_hashes;
  std::span<const PageScripts> page_scripts;

  // Exact, case-sensitive match on the whole path.
  const AssetEntry* find(std::string_view path) const;
  // The file's bytes, decompressed on every call; nothing when the path is not in the table.
  std::optional<std::string> read(std::string_view path) const;
  // The page's own inline hashes followed by every script's.
  std::vector<std::string_view> script_hashes_for(std::string_view page) const;
};

// The table generated from ui/dist when the program is built.
const AssetTable& embedded_pages();

}  // namespace ovrel::pages
