/*
 * Implements the helpers that build type descriptions and the catalogue that stores named types.
 * type_identity hashes a module and name into a TypeIdentity, and the named_record and
 * named_enumeration builders attach that identity to a body. TypeCatalogue keeps a vector of
 * entries searched linearly. An entry that is reserved but not yet filled counts for contains and
 * size but is hidden from find, resolve and types.
 */
#include "models/type_description.h"

namespace ovrel {

// Anything not listed as non-numeric counts as a number, so a PrimitiveType added later becomes a
// number unless a case is added here.
bool is_number(PrimitiveType type) {
  switch (type) {
    case PrimitiveType::Bool:
    case PrimitiveType::Char:
    case PrimitiveType::String:
      return false;
    default:
      return true;
  }
}

TypeIdentity type_identity(std::string_view module, std::string_view name) {
  // FNV-1a over "module::name".
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto mix = [&hash](std::string_view part) {
    for (unsigned char c : part) {
      hash ^= c;
      hash *= 0x100000001b3ULL;
    }
  };
  // Mixing the three parts in turn hashes the text module::name as one stream, so the same name in
  // two modules gets two hashes while the identity keeps only the bare name.
  mix(module);
  mix("::");
  mix(name);
  return TypeIdentity{std::string(name), hash};
}

RecordField record_field(std::string name, TypeDescription type, std::string doc) {
  // The braced values follow RecordField's member order: name, doc, deprecated, optional, flatten,
  // type; reordering those members would shift these values into the wrong places.
  return RecordField{std::move(name), std::move(doc), std::nullopt, false, false, std::move(type)};
}

RecordField defaulted_record_field(std::string name, TypeDescription type, std::string doc) {
  return RecordField{std::move(name), std::move(doc), std::nullopt, true, false, std::move(type)};
}

EnumVariant unit_variant(std::string name, std::string doc) {
  EnumVariant v;
  v.name = std::move(name);
  v.doc = std::move(doc);
  return v;
}

EnumVariant unnamed_variant(std::string name, std::vector<TypeDescription> fields, std::string doc) {
  EnumVariant v;
  v.name = std::move(name);
  v.doc = std::move(doc);
  v.fields = EnumVariant::Fields::Unnamed;
  v.unnamed_fields = std::move(fields);
  return v;
}

const RecordField* NamedTypeDescription::field(std::string_view name) const {
  const RecordType* r = record();
  if (!r) return nullptr;
  for (const RecordField& f : r->fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {

NamedTypeDescription named(std::string_view module, std::string name, std::string doc,
                           std::variant<RecordType, EnumType> body) {
  NamedTypeDescription d;
  d.identity = type_identity(module, name);
  // Line and column are always zero here, so only the module path distinguishes sites.
  d.site = DefinitionSite{std::string(module), 0, 0};
  d.name = std::move(name);
  d.doc = std::move(doc);
  d.body = std::move(body);
  return d;
}

}  // namespace

NamedTypeDescription named_record(std::string_view module, std::string name, std::string doc,
                                  std::vector<RecordField> fields) {
  // body copies name before the next line moves from it; swapping the two lines would leave the
  // body holding a moved-from string.
  RecordType body{name, {}, std::move(fields)};
  return named(module, std::move(name), std::move(doc), std::move(body));
}

NamedTypeDescription named_enumeration(std::string_view module, std::string name, std::string doc,
                                       std::vector<EnumVariant> variants, EnumRepresentation representation) {
  EnumType body{name, {}, std::move(variants), std::move(representation)};
  return named(module, std::move(name), std::move(doc), std::move(body));
}

bool TypeCatalogue::contains(const TypeIdentity& identity) const { return entry(identity) != nullptr; }

const NamedTypeDescription* TypeCatalogue::find(const TypeIdentity& identity) const {
  const Entry* e = entry(identity);
  return e && e->description ? &*e->description : nullptr;
}

// A linear scan that skips entries still being described, so a name whose only entry is reserved
// yields null even though contains is true for its identity.
const NamedTypeDescription* TypeCatalogue::find(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.identity.name == name && e.description) return &*e.description;
  }
  return nullptr;
}

const NamedTypeDescription* TypeCatalogue::resolve(const TypeDescription& reference) const {
  const TypeReference* r = reference.as<TypeReference>();
  return r ? find(r->identity) : nullptr;
}

std::vector<const NamedTypeDescription*> TypeCatalogue::types() const {
  std::vector<const NamedTypeDescription*> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) {
    if (e.description) out.push_back(&*e.description);
  }
  return out;
}

bool TypeCatalogue::reserve(const TypeIdentity& identity) {
  if (entry(identity)) return false;
  entries_.push_back(Entry{identity, std::nullopt});
  return true;
}

void TypeCatalogue::fill(const TypeIdentity& identity, NamedTypeDescription description) {
  // The key is what references point at; keep the entry's own identity in step with it.
  description.identity = identity;
  // With no entry for the identity nothing is stored; register_type calls this only after reserve
  // succeeds, so the entry exists there.
  for (Entry& e : entries_) {
    if (e.identity == identity) {
      e.description = std::move(description);
      return;
    }
  }
}

const TypeCatalogue::Entry* TypeCatalogue::entry(const TypeIdentity& identity) const {
  for (const Entry& e : entries_) {
    if (e.identity == identity) return &e;
  }
  return nullptr;
}

}  // namespace ovrel
