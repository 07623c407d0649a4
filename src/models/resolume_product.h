#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "json/writer.h"

namespace ovrel {

// The Resolume product answering the API.
struct ProductInfo {
  std::optional<std::string> name;
  std::optional<std::int64_t> major;
  std::optional<std::int64_t> minor;
  std::optional<std::int64_t> micro;
  std::optional<std::int64_t> revision;

  bool operator==(const ProductInfo&) const = default;
};

Result<ProductInfo> read_product_info_bytes(std::string_view body);

// The five keys in order, absent fields as null.
void write_product_info(json::Writer& w, const ProductInfo& product);
std::string product_info_to_json(const ProductInfo& product);

}  // namespace ovrel
