#pragma once

#include <string_view>

#include "app/pages/asset_table.h"
#include "events/scheme_request.h"

namespace ovrel::pages {

// "/index.html" out of "ovrel://localhost/index.html?x#y": the path as sent, query and fragment dropped.
std::string_view request_path(std::string_view uri);

// The Content-Type for a file name, by its extension.
std::string_view content_type_for(std::string_view path);

// The policy an HTML page is served with: the application's policy plus a script-src of 'self' and the
// scripts' hashes. No 'unsafe-inline', no 'unsafe-eval', no nonce: the bridge is a user script, outside it.
std::string page_policy(std::string_view base_policy, const AssetTable& table, std::string_view page);

// Answers one request to the pages' own scheme from the table.
SchemeResponse serve_page(const AssetTable& table, std::string_view base_policy, const SchemeRequest& request);

}  // namespace ovrel::pages
