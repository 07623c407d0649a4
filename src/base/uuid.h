#pragma once

#include <string>

namespace ovrel {

// A random (version 4) UUID in the 36-character lower-case hyphenated form, drawn from the system's
// secure random source.
std::string new_uuid_v4();

}  // namespace ovrel
