#pragma once

#include <string_view>

#include "events/scheme_request.h"

// The pages of the windows, served on the scheme `ovrel` (ovrel://localhost/index.html, /settings.html).
// Until the built web interface is embedded, each window gets a small page of its own that shows the
// events it receives.
namespace ovrel {

// The path of a scheme URI without its query or fragment ("ovrel://localhost/a.js?x" gives "/a.js").
std::string_view scheme_uri_path(std::string_view uri);

// GET and HEAD of a known path answer 200 with its type and the pages' content security policy; other
// paths 404, other methods 405.
SchemeResponse serve_page_asset(const SchemeRequest& request);

}  // namespace ovrel
