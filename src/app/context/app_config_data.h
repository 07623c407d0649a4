#pragma once

#include <string_view>

namespace ovrel {

// The texts of app-config/context.json and app-config/grants.json, built into the program.
std::string_view built_in_context_json();
std::string_view built_in_grants_json();

}  // namespace ovrel
