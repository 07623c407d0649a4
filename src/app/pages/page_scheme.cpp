/*
 * Answers requests on the pages' scheme from the embedded asset table. The request path is
 * decompressed from the table and typed by its extension. HTML pages also get a policy made of the
 * application's base policy plus the table's script hashes.
 */
#include "app/pages/page_scheme.h"

#include <array>
#include <utility>

namespace ovrel::pages {

std::string_view request_path(std::string_view uri) {
  if (auto scheme = uri.find("://"); scheme != std::string_view::npos) {
    uri.remove_prefix(scheme + 3);
    auto slash = uri.find('/');
    uri.remove_prefix(slash == std::string_view::npos ? uri.size() : slash);
  }
  return uri.substr(0, uri.find_first_of("?#"));
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  }};
  // The first suffix match wins. No extension here ends another, so order does not matter, and
  // "app.js.map" is served as application/json.
  for (const auto& [extension, type] : kTypes) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

std::string page_policy(std::string_view base_policy, const AssetTable& table, std::string_view page) {
  std::string policy(base_policy);
  // Example: base "default-src 'self'" with one hash H gives "default-src 'self'; script-src
  // 'self' H".
  policy += "; script-src 'self'";
  for (std::string_view hash : table.script_hashes_for(page)) {
    policy += ' ';
    policy += hash;
  }
  return policy;
}

SchemeResponse serve_page(const AssetTable& table, std::string_view base_policy, const SchemeRequest& request) {
  SchemeResponse response;
  if (request.method != "GET" && request.method != "HEAD") {
    response.status = 405;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    return response;
  }
  std::string_view path = request_path(request.uri);
  // HEAD also decompresses, because this read is what decides between 200 and 404.
  auto bytes = table.read(path);
  if (!bytes) {
    response.status = 404;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    return response;
  }
  response.headers.emplace_back("Content-Type", std::string(content_type_for(path)));
  if (path.ends_with(".html")) {
    response.headers.emplace_back("Content-Security-Policy", page_policy(base_policy, table, path));
  }
  if (request.method == "GET") response.body = std::move(*bytes);
  return response;
}

}  // namespace ovrel::pages
