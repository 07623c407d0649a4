// Feeds arbitrary bytes to the Resolume readers: any input must give a record or one positioned error,
// and the same input must give the same answer twice.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models/resolume_catalogue.h"
#include "models/resolume_composition.h"
#include "models/resolume_product.h"

namespace {

template <class T>
void check(const ovrel::Result<T>& first, const ovrel::Result<T>& second) {
  if (first.ok() != second.ok()) std::abort();
  if (first.ok()) {
    if (!(*first == *second)) std::abort();
  } else {
    const auto& error = first.error().json_error();
    if (!error.has_position() || error.message.empty()) std::abort();
    if (!(first.error() == second.error())) std::abort();
  }
}

template <class Read>
void run(Read read, std::string_view text) {
  check(read(text), read(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader, so one corpus exercises them all; compositions get most inputs.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: run(ovrel::read_layer_group_bytes, text); break;
    case 1: run(ovrel::read_layer_bytes, text); break;
    case 2: run(ovrel::read_clip_bytes, text); break;
    case 3: run(ovrel::read_effects_bytes, text); break;
    case 4: run(ovrel::read_product_info_bytes, text); break;
    default: run(ovrel::read_composition_bytes, text); break;
  }
  return 0;
}
