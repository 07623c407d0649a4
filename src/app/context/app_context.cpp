/*
 * Builds the application's context from the two JSON texts compiled into the program, and answers
 * grant checks against it. Fields are read leniently: a missing or mistyped key gives an empty
 * string or 0. The build fails only when the result has no windows, no policy or no grants.
 */
#include "app/context/app_context.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "app/context/app_config_data.h"
#include "app/context/window_icon.h"
#include "base/version.h"

namespace ovrel {

namespace {

namespace bj = boost::json;

// Text that is not valid JSON, or whose top level is not an object, becomes an internal error
// naming the text, such as "built-in grants is damaged".
Result<bj::value> parse_built_in(std::string_view name, std::string_view text) {
  boost::system::error_code ec;
  bj::value value = bj::parse(text, ec);
  if (ec || !value.is_object()) return AppError::internal(std::string("built-in ") + std::string(name) + " is damaged");
  return value;
}

std::string text_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Only values held as int64 count, so a missing key, a string or a double such as 800.0 all give
// 0.
std::uint32_t number_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_int64() ? static_cast<std::uint32_t>(v->get_int64()) : 0;
}

}  // namespace

Result<AppContext> build_app_context(const pages::AssetTable& assets) {
  auto context_json = parse_built_in("context", built_in_context_json());
  if (!context_json) return context_json.error();
  auto grants_json = parse_built_in("grants", built_in_grants_json());
  if (!grants_json) return grants_json.error();
  const bj::object& c = context_json->get_object();

  AppContext context;
  context.product_name = text_of(c, "product_name");
  // The version comes from the build, not from the JSON, both here and in package_info.
  context.version = std::string(kAppVersion);
  context.identifier = text_of(c, "identifier");
  context.security_policy = text_of(c, "security_policy");
  if (const bj::value* windows = c.if_contains("windows"); windows && windows->is_array()) {
    for (const bj::value& w : windows->get_array()) {
      if (!w.is_object()) continue;
      const bj::object& o = w.get_object();
      context.windows.push_back({text_of(o, "label"), text_of(o, "url"), text_of(o, "title"), number_of(o, "width"),
                                 number_of(o, "height"), number_of(o, "min_width"), number_of(o, "min_height"),
                                 text_of(o, "theme") == "dark"});
    }
  }
  if (const bj::value* p = c.if_contains("package_info"); p && p->is_object()) {
    const bj::object& o = p->get_object();
    context.package_info = {text_of(o, "name"), std::string(kAppVersion), text_of(o, "authors"),
                            text_of(o, "description"), text_of(o, "code_name")};
  }
  for (const auto& [key, grants] : grants_json->get_object()) {
    // The entry is created before the type check, so a key whose value is not an array still gets
    // an empty list and makes allowed_operations non-empty.
    auto& list = context.allowed_operations[std::string(key)];
    if (!grants.is_array()) continue;
    for (const bj::value& g : grants.get_array()) {
      if (!g.is_object()) continue;
      // Any context other than "local", including a missing one, makes the grant non-local. For
      // example, {"context":"local","windows":["main"]} gives one grant {local=true,
      // window="main"}.
      bool local = text_of(g.get_object(), "context") == "local";
      if (const bj::value* windows = g.get_object().if_contains("windows"); windows && windows->is_array()) {
        for (const bj::value& w : windows->get_array()) {
          if (w.is_string()) list.push_back({local, std::string(w.get_string())});
        }
      }
    }
  }
  if (context.windows.empty() || context.security_policy.empty() || context.allowed_operations.empty()) {
    return AppError::internal("built-in application context is incomplete");
  }
  context.default_window_icon = default_window_icon_rgba();
  context.assets = &assets;
  return context;
}

bool host_operation_allowed(const AppContext& context, std::string_view operation, std::string_view window_label,
                            bool page_is_local) {
  auto it = context.allowed_operations.find(operation);
  if (it == context.allowed_operations.end()) return false;
  for (const OperationGrant& grant : it->second) {
    // A local grant needs a local page, and a non-local grant admits both kinds. With only
    // {local=true, window="main"}, a remote page in "main" is refused and a local one is allowed.
    if (grant.window == window_label && (page_is_local || !grant.local)) return true;
  }
  return false;
}

}  // namespace ovrel
