/*
 * Reads and writes Resolume's product description. read_product_info_bytes parses a whole reply
 * body through parse_json with a record reader. write_product_info emits the same five keys, and
 * product_info_to_json wraps it to produce a string.
 */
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

// Cases are positions in kProductFields; revision is the last and is read by the default branch.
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


}  // namespace

Result<ProductInfo> read_product_info_bytes(std::string_view body) {
  return parse_json<ProductInfo>(body, read_product_record);
}

void write_product_info(json::Writer& w, const ProductInfo& p) {
  w.begin_object();
  w.key("name");
  w.nullable(p.name);
  w.key("major");
  w.nullable(p.major);
  w.key("minor");
  w.nullable(p.minor);
  w.key("micro");
  w.nullable(p.micro);
  w.key("revision");
  w.nullable(p.revision);
  w.end_object();
}

// A fresh Writer is used per call, so the returned text holds only this one object.
std::string product_info_to_json(const ProductInfo& p) {
  json::Writer w;
  write_product_info(w, p);
  return w.take();
}

}  // namespace ovrel
