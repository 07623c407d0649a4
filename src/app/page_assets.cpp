/*
 * Serves four fixed placeholder files from string constants compiled into the program. Each is
 * matched by its exact path once scheme_uri_path has stripped the scheme, authority, query and
 * fragment. Every hit carries the same content security policy.
 */
#include "app/page_assets.h"

#include <array>
#include <string>

namespace ovrel {
namespace {

struct Asset {
  std::string_view path;
  std::string_view type;
  std::string_view body;
};

constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' ovrel-thumb:; style-src 'self' 'unsafe-inline'; font-src 'self' data:";

constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Ovrel</title>
<link rel="stylesheet" href="/placeholder.css"><script src="/placeholder.js" defer></script></head>
<body><h1>Ovrel</h1><p>The main window.</p><pre id="events"></pre></body></html>
)";

constexpr std::string_view kSettings = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Settings</title>
<link rel="stylesheet" href="/placeholder.css"><script src="/placeholder.js" defer></script></head>
<body><h1>Settings</h1><pre id="events"></pre></body></html>
)";

constexpr std::string_view kStyle =
    "body{background:#18181b;color:#e4e4e7;font:14px system-ui,sans-serif;margin:24px}"
    "pre{color:#a1a1aa;white-space:pre-wrap}\n";

// Shows the last events the host delivered.
constexpr std::string_view kScript = R"(const shown = [];
window.__ovrelReceive = (text) => {
  const message = JSON.parse(text);
  if (message.kind !== "event") return;
  shown.unshift(message.event + " " + JSON.stringify(message.payload));
  shown.length = Math.min(shown.length, 20);
  document.getElementById("events").textContent = shown.join("\n");
};
)";

constexpr std::array kAssets{
    Asset{"/index.html", "text/html; charset=utf-8", kIndex},
    Asset{"/settings.html", "text/html; charset=utf-8", kSettings},
    Asset{"/placeholder.css", "text/css; charset=utf-8", kStyle},
    Asset{"/placeholder.js", "text/javascript; charset=utf-8", kScript},
};

}  // namespace

std::string_view scheme_uri_path(std::string_view uri) {
  std::size_t start = uri.find("://");
  if (start != std::string_view::npos) {
    start = uri.find('/', start + 3);
    uri = start == std::string_view::npos ? std::string_view("/") : uri.substr(start);
  }
  return uri.substr(0, uri.find_first_of("?#"));
}

SchemeResponse serve_page_asset(const SchemeRequest& request) {
  SchemeResponse response;
  // The method is checked before the path, so a POST to an unknown path answers 405, not 404.
  if (request.method != "GET" && request.method != "HEAD") {
    response.status = 405;
    return response;
  }
  const std::string_view path = scheme_uri_path(request.uri);
  // The scan is linear and compares exactly, case included. HEAD gets the same headers with an
  // empty body, and the status stays at the response's default.
  for (const Asset& asset : kAssets) {
    if (asset.path != path) continue;
    response.headers.emplace_back("Content-Type", std::string(asset.type));
    response.headers.emplace_back("Content-Security-Policy", std::string(kPolicy));
    if (request.method == "GET") response.body = std::string(asset.body);
    return response;
  }
  response.status = 404;
  return response;
}

}  // namespace ovrel
