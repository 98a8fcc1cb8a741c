#pragma once
// Strict JSON reading and the two writers over nlohmann-json.
//
// Reading refuses what nlohmann would quietly accept: a key given twice in one object, any
// text after the value, a NUL byte anywhere, and nesting deeper than 256 levels. Typed getters refuse a number with a fraction or exponent where an
// integer is due, and integers outside the target type. No exception leaves this module.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common.h"

namespace vellamor::json {

// Objects keep their keys sorted in ascending byte order: the form for bodies built member by
// member (request bodies, the stored sign-in record).
using Sorted = nlohmann::json;
// Objects keep their members in the order they were added: records serialised field by field.
using Ordered = nlohmann::ordered_json;

// Parses exactly one JSON value, white space allowed around it.
Result<Sorted> parse(std::string_view text);
Result<Ordered> parse_ordered(std::string_view text);

// Compact text (no blanks), UTF-8 kept as is, invalid UTF-8 replaced by U+FFFD.
std::string dump(const Sorted& value);
std::string dump(const Ordered& value);
// Two-space indentation, empty arrays and objects as [] and {}, no final line end.
std::string dump_pretty(const Sorted& value);
std::string dump_pretty(const Ordered& value);

// Typed reads of one value. The error text names what was expected.
template <class J> Result<bool> as_bool(const J& v);
template <class J> Result<std::string> as_string(const J& v);
template <class J> Result<std::int64_t> as_i64(const J& v);
template <class J> Result<std::uint64_t> as_u64(const J& v);
template <class J> Result<std::int32_t> as_i32(const J& v);
template <class J> Result<std::uint32_t> as_u32(const J& v);
template <class J> Result<double> as_f64(const J& v);

// Member lookup: nullptr when `obj` is not an object or has no such key.
template <class J>
const J* member(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Optional member of a given type: absent (or null when `null_is_absent`) gives nullopt; a
// present member of the wrong type is an error "<key>: <why>".
template <class T, class J, class Read>
Result<std::optional<T>> optional_member(const J& obj, std::string_view key, Read read, bool null_is_absent = true) {
  const J* v = member(obj, key);
  if (!v || (null_is_absent && v->is_null())) return std::optional<T>{};
  auto r = read(*v);
  if (!r) return fail(std::string(key) + ": " + r.error());
  return std::optional<T>{std::move(*r)};
}

// Required member of a given type: absent is an error "<key>: missing".
template <class T, class J, class Read>
Result<T> required_member(const J& obj, std::string_view key, Read read) {
  const J* v = member(obj, key);
  if (!v) return fail(std::string(key) + ": missing");
  auto r = read(*v);
  if (!r) return fail(std::string(key) + ": " + r.error());
  return std::move(*r);
}

}  // namespace vellamor::json
