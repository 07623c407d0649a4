#include "models/resolume_product.h"

#include "json/record.h"
#include "models/parse.h"
#include "models/resolume_fields.h"

namespace ovrel {

namespace {

using resolume_fields::kOptional;
namespace f = resolume_fields;

constexpr json::Field kProductFields[] = {
    {"name", kOptional}, {"major", kOptional}, {"minor", kOptional}, {"micro", kOptional}, {"revision", kOptional},
};
constexpr json::RecordShape kProductShape{"struct ProductInfo", "struct ProductInfo with 5 elements", kProductFields};

bool read_product_record(json::Reader& r, ProductInfo& p) {
  return json::read_record(r, kProductShape, [&](std::size_t i) {
    switch (i) {
      case 0: return f::read_text(r, p.name);
      case 1: return f::read_i64(r, p.major);
      case 2: return f::read_i64(r, p.minor);
      case 3: return f::read_i64(r, p.micro);
      default: return f::read_i64(r, p.revision);
    }
  });
}

void write_number(json::Writer& w, const std::optional<std::int64_t>& n) {
  if (n) w.i64(*n);
  else w.null();
}

}  // namespace

Result<ProductInfo> read_product_info_bytes(std::string_view body) {
  return parse_json<ProductInfo>(body, read_product_record);
}

void write_product_info(json::Writer& w, const ProductInfo& p) {
  w.begin_object();
  w.key("name");
  if (p.name) w.string(*p.name);
  else w.null();
  w.key("major");
  write_number(w, p.major);
  w.key("minor");
  write_number(w, p.minor);
  w.key("micro");
  write_number(w, p.micro);
  w.key("revision");
  write_number(w, p.revision);
  w.end_object();
}

std::string product_info_to_json(const ProductInfo& p) {
  json::Writer w;
  write_product_info(w, p);
  return w.take();
}

}  // namespace ovrel
