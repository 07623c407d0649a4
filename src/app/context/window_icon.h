#pragma once

#include <span>

namespace ovrel {

// The 32 by 32 window icon as RGBA pixels, row by row (4,096 bytes), generated from app-config/icons/32x32.png.
std::span<const unsigned char> default_window_icon_rgba();

}  // namespace ovrel
