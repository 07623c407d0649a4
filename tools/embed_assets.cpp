// Build tool: turns the built web pages and the window icon into C++ constant data.
//
//   embed_assets pages <dist folder> <output .cpp> <max script bytes> <max compressed bytes>
//   embed_assets icon <32x32 RGBA png> <output .cpp>
//
// Pages: every file of the folder Brotli-compressed under its request path, the SHA-256 source expression of
// every script (the pages' entry scripts first, then the rest by path), and the per-page inline hashes (the
// pages have no inline script). It fails when the folder has no index.html or settings.html, or when the
// scripts or the compressed table outgrow their budgets, and prints both sizes.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Prints the reason and exits with status 1, so any error stops the build and never returns to the
// caller.
[[noreturn]] void fail(const std::string& text) {
  std::cerr << "embed_assets: " << text << "\n";
  std::exit(1);
}

// Reads the whole file as raw bytes; a missing or unreadable file ends the tool.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::string old{std::istreambuf_iterator<char>(in), {}};
    if (old == text) return;  // keeps the object file when nothing changed
  }
  // A failed write ends the tool rather than leaving it to report success.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) fail("cannot write " + path.string());
}

// Compresses at the highest quality in a single call. The buffer starts at the library's
// worst-case bound plus some slack, then is cut to the size the encoder reports.
std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// Base64 with padding turns every 3 bytes into 4 characters, so a 32-byte digest gives 44. The
// extra byte holds the terminator EVP_EncodeBlock writes, and resizing to its return value drops
// it.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Builds a Content-Security-Policy hash source for a script: the quoted text sha256- followed by
// the base64 digest.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return "'sha256-" + base64(digest, length) + "'";
}

// Emits a C++ array definition with the bytes in decimal, 24 per line. An empty input gets a
// single 0, because an unbounded array needs at least one initializer.
void append_bytes(std::ostringstream& out, const std::string& name, const std::string& bytes) {
  out << "const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n  ";
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
}

// Escapes only double quotes and backslashes and copies every other character unchanged.
std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Entry scripts in the order the pages name them: the main page's, then the settings page's.
std::vector<std::string> entry_scripts(const fs::path& dist) {
  std::vector<std::string> entries;
  // Captures the double-quoted src value of each script tag.
  static const std::regex script(R"re(<script[^>]*\bsrc="([^"]+)")re");
  for (const char* page : {"index.html", "settings.html"}) {
    std::string html = read_file(dist / page);
    for (std::sregex_iterator it(html.begin(), html.end(), script), end; it != end; ++it) {
      std::string src = (*it)[1];
      // A relative src gets a leading slash so it matches the request paths in the table. A script
      // named twice keeps its first place.
      if (src.empty() || src[0] != '/') src = "/" + src;
      if (std::find(entries.begin(), entries.end(), src) == entries.end()) entries.push_back(src);
    }
  }
  return entries;
}

int embed_pages(const fs::path& dist, const fs::path& output, std::size_t max_scripts, std::size_t max_table) {
  // Both pages must exist first, because entry_scripts reads them and the generated page list
  // names them.
  for (const char* page : {"index.html", "settings.html"}) {
    if (!fs::is_regular_file(dist / page)) fail((dist / page).string() + " is missing: build the pages first");
  }
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) paths.push_back("/" + fs::relative(entry.path(), dist).generic_string());
  }
  std::sort(paths.begin(), paths.end());

  std::vector<std::string> scripts = entry_scripts(dist);
  // Every script a page names must be a built file. The remaining .js files are then appended
  // after the entry scripts, in sorted path order.
  for (const std::string& p : scripts) {
    if (!std::binary_search(paths.begin(), paths.end(), p)) fail("a page names " + p + ", which was not built");
  }
  for (const std::string& p : paths) {
    if (p.ends_with(".js") && std::find(scripts.begin(), scripts.end(), p) == scripts.end()) scripts.push_back(p);
  }

  std::ostringstream out;
  out << "// Generated by tools/embed_assets.cpp from the built pages; never edited by hand.\n"
      << "#include \"app/pages/asset_table.h\"\n\nnamespace ovrel::pages {\n\nnamespace {\n\n";
  std::size_t script_bytes = 0;
  std::size_t table_bytes = 0;
  std::vector<std::size_t> sizes;
  // kFileN holds the compressed bytes of paths[N]. The script budget counts only .js files,
  // uncompressed. The table budget sums the compressed sizes of all files.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string bytes = read_file(dist / paths[i].substr(1));
    if (paths[i].ends_with(".js")) script_bytes += bytes.size();
    std::string packed = brotli(bytes);
    table_bytes += packed.size();
    sizes.push_back(bytes.size());
    append_bytes(out, "kFile" + std::to_string(i), packed);
  }
  out << "\nconst AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Each entry pairs a request path with its compressed array and its uncompressed size.
    out << "  {" << cpp_string(paths[i]) << ", {kFile" << i << ", sizeof kFile" << i << "}, " << sizes[i] << "},\n";
  }
  out << "};\n\nconst std::string_view kScriptHashes[] = {\n";
  // The scripts are read again so their uncompressed bytes are hashed, in the order built above.
  // When there are no scripts, a placeholder keeps the array non-empty, and the span is given the
  // real count of 0, so the placeholder is never exposed.
  for (const std::string& p : scripts) out << "  " << cpp_string(sha256_source(read_file(dist / p.substr(1)))) << ",\n";
  if (scripts.empty()) out << "  \"\",\n";
  out << "};\n\nconst PageScripts kPageScripts[] = {\n  {\"/index.html\", {}},\n  {\"/settings.html\", {}},\n};\n\n"
      << "}  // namespace\n\nconst AssetTable& embedded_pages() {\n"
      << "  static const AssetTable table{kEntries, std::span(kScriptHashes, " << scripts.size() << "), kPageScripts};\n"
      << "  return table;\n}\n\n}  // namespace ovrel::pages\n";
  write_if_changed(output, out.str());

  // The sizes are printed after writing and before the budget checks, so both show even when a
  // budget fails.
  std::printf("embed_assets: %zu files, scripts %zu bytes (budget %zu), table %zu bytes compressed (budget %zu)\n",
              paths.size(), script_bytes, max_scripts, table_bytes, max_table);
  if (script_bytes > max_scripts) fail("the scripts outgrew their budget");
  if (table_bytes > max_table) fail("the compressed table outgrew its budget");
  return 0;
}

// Reads an 8-bit RGBA, non-interlaced PNG: the only form our icon takes.
std::string png_rgba(const std::string& png, std::uint32_t& width, std::uint32_t& height) {
  static const std::string signature = "\x89PNG\r\n\x1a\n";
  if (png.compare(0, signature.size(), signature) != 0) fail("the icon is not a PNG file");
  // Reads a big-endian 32-bit value, the byte order PNG uses for chunk lengths and header fields.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  std::string idat;
  // Each chunk is a length, a 4-byte type, the data and a 4-byte CRC, which is 12 bytes beyond the
  // data. The CRCs are not checked. IDAT data from all chunks is joined, because the compressed
  // stream may span several of them.
  for (std::size_t at = signature.size(); at + 8 <= png.size();) {
    std::uint32_t length = be32(at);
    std::string type = png.substr(at + 4, 4);
    if (at + 12 + length > png.size()) fail("the icon is cut off");
    if (type == "IHDR") {
      width = be32(at + 8);
      height = be32(at + 12);
      // Byte 16 is the bit depth, byte 17 the colour type (6 is RGBA) and byte 20 the interlace
      // method. The unfiltering below assumes 4 bytes per pixel in a single pass.
      if (png[at + 16] != 8 || png[at + 17] != 6 || png[at + 20] != 0) fail("the icon must be 8-bit RGBA, not interlaced");
    } else if (type == "IDAT") {
      idat += png.substr(at + 8, length);
    }
    at += 12 + length;
  }
  // Each inflated row is one filter byte followed by width times 4 bytes, so 32 rows of 129 bytes
  // must inflate to exactly 4128 bytes. Any other size counts as damage.
  const std::size_t stride = std::size_t{width} * 4;
  std::string filtered((stride + 1) * height, '\0');
  uLongf size = filtered.size();
  if (uncompress(reinterpret_cast<Bytef*>(filtered.data()), &size, reinterpret_cast<const Bytef*>(idat.data()),
                 idat.size()) != Z_OK || size != filtered.size()) {
    fail("the icon's image data is damaged");
  }
  std::string rgba(stride * height, '\0');
  // Reads bytes that are already unfiltered, since the filters predict from reconstructed
  // neighbours.
  auto at = [&](std::size_t y, std::size_t x) -> int { return std::uint8_t(rgba[y * stride + x]); };
  for (std::size_t y = 0; y < height; ++y) {
    int filter = std::uint8_t(filtered[y * (stride + 1)]);
    for (std::size_t x = 0; x < stride; ++x) {
      int raw = std::uint8_t(filtered[y * (stride + 1) + 1 + x]);
      // a is the same channel one pixel to the left, 4 bytes back; b is the byte above; c is the
      // byte above-left. Each is 0 past the image edge.
      int a = x >= 4 ? at(y, x - 4) : 0;
      int b = y > 0 ? at(y - 1, x) : 0;
      int c = x >= 4 && y > 0 ? at(y - 1, x - 4) : 0;
      int predicted = 0;
      switch (filter) {
        case 0: break;
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        // Average rounds down, so a 200 and b 101 predict 150.
        case 3: predicted = (a + b) / 2; break;
        case 4: {
          int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          // Paeth picks the neighbour closest to a+b-c and prefers a, then b, on ties. For
          // example, a 10, b 20 and c 15 give p 15 and distances 5, 5 and 0, so c is chosen.
          predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: fail("the icon uses an unknown PNG filter");
      }
      // Adding modulo 256 undoes the filter's byte-wise subtraction.
      rgba[y * stride + x] = static_cast<char>((raw + predicted) & 0xff);
    }
  }
  return rgba;
}

int embed_icon(const fs::path& png, const fs::path& output) {
  std::uint32_t width = 0, height = 0;
  std::string rgba = png_rgba(read_file(png), width, height);
  // The output is the 4096 bytes of a 32 by 32 image at 4 bytes per pixel, row by row from the
  // top.
  if (width != 32 || height != 32) fail("the window icon must be 32 by 32 pixels");
  std::ostringstream out;
  out << "// Generated by tools/embed_assets.cpp from app-config/icons/32x32.png; never edited by hand.\n"
      << "#include \"app/context/window_icon.h\"\n\nnamespace ovrel {\n\nnamespace {\n\n";
  append_bytes(out, "kPixels", rgba);
  out << "\n}  // namespace\n\nstd::span<const unsigned char> default_window_icon_rgba() { return kPixels; }\n\n"
      << "}  // namespace ovrel\n";
  write_if_changed(output, out.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The budgets are parsed with std::stoull, which throws on text that is not a number.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "pages") {
    return embed_pages(args[1], args[2], std::stoull(args[3]), std::stoull(args[4]));
  }
  if (args.size() == 3 && args[0] == "icon") return embed_icon(args[1], args[2]);
  std::cerr << "usage: embed_assets pages <dist> <out.cpp> <max script bytes> <max compressed bytes>\n"
               "       embed_assets icon <png> <out.cpp>\n";
  // Status 2 marks wrong usage, apart from status 1 for failures inside a mode.
  return 2;
}
