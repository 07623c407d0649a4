/*
 * Looks up and decompresses the embedded pages, and gathers the script hashes a page's policy
 * admits.
 */
#include "app/pages/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>

namespace ovrel::pages {

// This is a binary search, so a path is found only if the entries are sorted in std::string_view's
// byte-wise order.
const AssetEntry* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const AssetEntry& entry, std::string_view p) { return entry.path < p; });
  return it != entries.end() && it->path == path ? &*it : nullptr;
}

std::optional<std::string> AssetTable::read(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  std::string bytes(entry->size, '\0');
  std::size_t size = bytes.size();
  auto result = BrotliDecoderDecompress(entry->brotli.size(), entry->brotli.data(), &size,
                                        reinterpret_cast<std::uint8_t*>(bytes.data()));
  // The buffer holds exactly the recorded size. A stream that decodes to more fails, and one that
  // decodes to less fails the size check.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry->size) return std::nullopt;
  return bytes;
}

std::vector<std::string_view> AssetTable::script_hashes_for(std::string_view page) const {
  std::vector<std::string_view> hashes;
  for (const PageScripts& p : page_scripts) {
    // This assigns rather than appends, so if several entries name the same page, only the last
    // one's hashes are kept.
    if (p.page == page) hashes.assign(p.hashes.begin(), p.hashes.end());
  }
  hashes.insert(hashes.end(), script_hashes.begin(), script_hashes.end());
  return hashes;
}

}  // namespace ovrel::pages
