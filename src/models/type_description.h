#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ovrel {

// Typed descriptions of the records that cross the command interface, kept as data so that the user
// interface's typed view of commands can be made from them. Nothing here touches the JSON forms.

// A value-semantic owning pointer: lets a description contain descriptions.
template <class T>
class Box {
 public:
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  const T& operator*() const { return *ptr_; }
  T& operator*() { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }
  T* operator->() { return ptr_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.ptr_ == *b.ptr_; }

 private:
  std::unique_ptr<T> ptr_;
};

enum class PrimitiveType {
  I8, I16, I32, I64, I128, ISize,
  U8, U16, U32, U64, U128, USize,
  F32, F64,
  Bool, Char, String,
};

// Every integer and floating-point type is a number to the user interface.
bool is_number(PrimitiveType type);

// Tells apart named types that share a name.
struct TypeIdentity {
  std::string name;
  std::uint64_t hash = 0;

  friend bool operator==(const TypeIdentity&, const TypeIdentity&) = default;
};

// The identity of the type `name` defined in `module`; the hash is stable from one run to the next.
TypeIdentity type_identity(std::string_view module, std::string_view name);

struct TypeDescription;

struct ListType {
  Box<TypeDescription> element;
  std::optional<std::size_t> fixed_length;
  bool distinct_items = false;

  friend bool operator==(const ListType&, const ListType&) = default;
};

struct MapType {
  Box<TypeDescription> key;
  Box<TypeDescription> value;

  friend bool operator==(const MapType&, const MapType&) = default;
};

// A value that may be null; also how a field that may be absent is typed.
struct NullableType {
  Box<TypeDescription> inner;

  friend bool operator==(const NullableType&, const NullableType&) = default;
};

struct RecordField {
  std::string name;  // the JSON key
  std::string doc;
  std::optional<std::string> deprecated;
  // The key may be left out: the record has a default for it on reading.
  bool optional = false;
  // The field's own fields are merged into the record.
  bool flatten = false;
  Box<TypeDescription> type;

  friend bool operator==(const RecordField&, const RecordField&) = default;
};

struct RecordType {
  std::string name;
  std::vector<std::string> generics;
  std::vector<RecordField> fields;

  friend bool operator==(const RecordType&, const RecordType&) = default;
};

struct EnumVariant {
  enum class Fields { None, Unnamed, Named };

  std::string name;  // the JSON name
  std::string doc;
  std::optional<std::string> deprecated;
  Fields fields = Fields::None;
  std::vector<TypeDescription> unnamed_fields;
  std::vector<RecordField> named_fields;

  friend bool operator==(const EnumVariant&, const EnumVariant&) = default;
};

struct EnumRepresentation {
  // External: a variant without fields is its name as a JSON string; Untagged: the variant's content alone.
  enum class Kind { External, Internal, Adjacent, Untagged };

  Kind kind = Kind::External;
  std::string tag;      // Internal and Adjacent
  std::string content;  // Adjacent

  friend bool operator==(const EnumRepresentation&, const EnumRepresentation&) = default;
};

struct EnumType {
  std::string name;
  std::vector<std::string> generics;
  std::vector<EnumVariant> variants;
  EnumRepresentation representation;

  friend bool operator==(const EnumType&, const EnumType&) = default;
};

// The empty tuple stands for nothing, written as null.
struct TupleType {
  std::vector<TypeDescription> elements;

  friend bool operator==(const TupleType&, const TupleType&) = default;
};

// A use of a named type; its body lives in the catalogue.
struct TypeReference {
  TypeIdentity identity;
  std::vector<TypeDescription> generic_arguments;

  friend bool operator==(const TypeReference&, const TypeReference&) = default;
};

struct AnyType {
  friend bool operator==(const AnyType&, const AnyType&) = default;
};

struct UnknownType {
  friend bool operator==(const UnknownType&, const UnknownType&) = default;
};

// One constant value, as its JSON text.
struct LiteralType {
  std::string json;

  friend bool operator==(const LiteralType&, const LiteralType&) = default;
};

struct GenericParameter {
  std::string name;

  friend bool operator==(const GenericParameter&, const GenericParameter&) = default;
};

// The type of a field, argument or result.
struct TypeDescription {
  using Kind = std::variant<PrimitiveType, ListType, MapType, NullableType, RecordType, EnumType, TupleType,
                            TypeReference, AnyType, UnknownType, LiteralType, GenericParameter>;

  Kind kind;

  static TypeDescription primitive(PrimitiveType type) { return {type}; }
  static TypeDescription text() { return {PrimitiveType::String}; }
  static TypeDescription boolean() { return {PrimitiveType::Bool}; }
  static TypeDescription list_of(TypeDescription element) { return {ListType{std::move(element), {}, false}}; }
  static TypeDescription map_of(TypeDescription key, TypeDescription value) {
    return {MapType{std::move(key), std::move(value)}};
  }
  static TypeDescription nullable(TypeDescription inner) { return {NullableType{std::move(inner)}}; }
  static TypeDescription reference(TypeIdentity identity) { return {TypeReference{std::move(identity), {}}}; }
  static TypeDescription nothing() { return {TupleType{}}; }
  static TypeDescription any() { return {AnyType{}}; }

  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }

  friend bool operator==(const TypeDescription&, const TypeDescription&) = default;
};

RecordField record_field(std::string name, TypeDescription type, std::string doc = {});
// A field whose key may be left out because the record has a default for it.
RecordField defaulted_record_field(std::string name, TypeDescription type, std::string doc = {});
EnumVariant unit_variant(std::string name, std::string doc = {});
EnumVariant unnamed_variant(std::string name, std::vector<TypeDescription> fields, std::string doc = {});

// Where a named type is defined. Only stability matters; nothing compares it with anything outside.
struct DefinitionSite {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  friend bool operator==(const DefinitionSite&, const DefinitionSite&) = default;
};

// A named record or enumeration with its body.
struct NamedTypeDescription {
  std::string name;
  std::string doc;
  std::optional<std::string> deprecated;
  DefinitionSite site;
  TypeIdentity identity;
  std::vector<std::string> generics;
  std::variant<RecordType, EnumType> body;

  const RecordType* record() const { return std::get_if<RecordType>(&body); }
  const EnumType* enumeration() const { return std::get_if<EnumType>(&body); }
  // Null when the name is not a field of a record.
  const RecordField* field(std::string_view name) const;

  friend bool operator==(const NamedTypeDescription&, const NamedTypeDescription&) = default;
};

// The named types defined in `module`: identity and site come from the module and name.
NamedTypeDescription named_record(std::string_view module, std::string name, std::string doc,
                                  std::vector<RecordField> fields);
NamedTypeDescription named_enumeration(std::string_view module, std::string name, std::string doc,
                                       std::vector<EnumVariant> variants,
                                       EnumRepresentation representation = {});

// One description per named type, keyed by identity, in the order the types were first met.
class TypeCatalogue {
 public:
  // Registers a named type once and answers the reference to it. The entry is reserved before
  // describe(catalogue) runs, so a type that refers to itself, directly or through others, is described
  // once and its inner uses become plain references.
  template <class Describe>
  TypeDescription register_type(const TypeIdentity& identity, Describe&& describe) {
    if (reserve(identity)) fill(identity, describe(*this));
    return TypeDescription::reference(identity);
  }

  bool contains(const TypeIdentity& identity) const;
  // Null for a type that is unknown or still being described.
  const NamedTypeDescription* find(const TypeIdentity& identity) const;
  // The first described type of that name.
  const NamedTypeDescription* find(std::string_view name) const;
  // The body a reference points to; null when it is not a described type.
  const NamedTypeDescription* resolve(const TypeDescription& reference) const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The described types in registration order.
  std::vector<const NamedTypeDescription*> types() const;

  friend bool operator==(const TypeCatalogue&, const TypeCatalogue&) = default;

 private:
  struct Entry {
    TypeIdentity identity;
    std::optional<NamedTypeDescription> description;

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // False when the identity already has an entry.
  bool reserve(const TypeIdentity& identity);
  void fill(const TypeIdentity& identity, NamedTypeDescription description);
  const Entry* entry(const TypeIdentity& identity) const;

  std::vector<Entry> entries_;
};

}  // namespace ovrel
