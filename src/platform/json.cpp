/*
 * Turns JSON text into nlohmann values and back, and reads single values out as C++ types, with
 * failures handed back as error texts. Both parse functions share one template that watches the
 * library's events for nesting and repeated keys while the value is built. The 32-bit getters
 * stand on the 64-bit ones, so fractions and sign are judged in one place and the narrow forms add
 * just a range check.
 */
#include "platform/json.h"

#include <limits>
#include <set>
#include <vector>

namespace vellamor::json {
namespace {

// Copying, comparing and writing a value recurse once per level: a document from outside nested
// tens of thousands of levels deep would overflow the stack of whatever thread touches it next.
constexpr int max_depth = 256;

// Not derived from std::exception, so it needs a catch of its own in parse_impl.
struct TooDeep {};

template <class J>
Result<J> parse_impl(std::string_view text) {
  // The library's lexer takes a NUL for the end of the input and would accept "{}\0junk".
  if (text.find('\0') != std::string_view::npos) return fail("NUL byte in the text");
  // nlohmann lets a later duplicate key replace the earlier one; the callback sees every key
  // as it is read, so duplicates are caught per object.
  std::vector<std::set<std::string>> open_objects;
  // A repeated key is only noted, and parsing goes on, so a syntax error later in the text is
  // reported instead of it. With several repeats the first one read is named:
  // {"a":1,"a":2,"b":1,"b":2} reports "a".
  bool duplicate = false;
  std::string duplicate_key;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, J& parsed) {
    using E = nlohmann::json::parse_event_t;
    // The outermost container arrives with depth 0, so 256 nested arrays pass (the innermost has
    // depth 255) and the 257th throws. Start and end of an object push and pop its key set, which
    // is why {"a":{"a":1}} holds no duplicate.
    switch (event) {
      case E::object_start:
      case E::array_start:
        // `depth` counts the containers already open around this one.
        if (depth >= max_depth) throw TooDeep{};
        if (event == E::object_start) open_objects.emplace_back();
        break;
      case E::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case E::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.template get<std::string>()).second) {
          if (!duplicate) duplicate_key = parsed.template get<std::string>();
          duplicate = true;
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    J value = J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    if (duplicate) return fail("duplicate key \"" + duplicate_key + "\"");
    return value;
  } catch (const TooDeep&) {
    return fail("nested deeper than " + std::to_string(max_depth) + " levels");
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

template <class J>
std::string dump_impl(const J& v, int indent) {
  return v.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

// The library stores a non-negative integer from a text as unsigned, and is_number_integer() is
// true for both kinds, so unsigned must be tested first: 9223372036854775808 fails here instead of
// wrapping to a negative.
template <class J>
Result<std::int64_t> integer_of(const J& v) {
  if (v.is_number_unsigned()) {
    auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail("integer out of range");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.template get<std::int64_t>();
  if (v.is_number_float()) return fail("expected an integer, found a number with a fraction or exponent");
  return fail(std::string("expected an integer, found ") + v.type_name());
}

}  // namespace

Result<Sorted> parse(std::string_view text) { return parse_impl<Sorted>(text); }
Result<Ordered> parse_ordered(std::string_view text) { return parse_impl<Ordered>(text); }

std::string dump(const Sorted& value) { return dump_impl(value, -1); }
std::string dump(const Ordered& value) { return dump_impl(value, -1); }
std::string dump_pretty(const Sorted& value) { return dump_impl(value, 2); }
std::string dump_pretty(const Ordered& value) { return dump_impl(value, 2); }

template <class J>
Result<bool> as_bool(const J& v) {
  if (!v.is_boolean()) return fail(std::string("expected a boolean, found ") + v.type_name());
  return v.template get<bool>();
}

template <class J>
Result<std::string> as_string(const J& v) {
  if (!v.is_string()) return fail(std::string("expected a string, found ") + v.type_name());
  return v.template get<std::string>();
}

template <class J>
Result<std::int64_t> as_i64(const J& v) {
  return integer_of(v);
}

template <class J>
Result<std::uint64_t> as_u64(const J& v) {
  if (v.is_number_unsigned()) return v.template get<std::uint64_t>();
  if (v.is_number_integer()) return fail("integer out of range");  // negative
  // What is left is a float or no number at all, for which integer_of always fails, so its error
  // can be read unchecked.
  return fail(integer_of(v).error());
}

template <class J>
Result<std::int32_t> as_i32(const J& v) {
  auto i = TRY(integer_of(v));
  if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
    return fail("integer out of range");
  return static_cast<std::int32_t>(i);
}

template <class J>
Result<std::uint32_t> as_u32(const J& v) {
  auto u = TRY(as_u64(v));
  if (u > std::numeric_limits<std::uint32_t>::max()) return fail("integer out of range");
  return static_cast<std::uint32_t>(u);
}

// Integers are taken too; beyond 2^53 they may be rounded, as 9007199254740993 becomes
// 9007199254740992.
template <class J>
Result<double> as_f64(const J& v) {
  if (!v.is_number()) return fail(std::string("expected a number, found ") + v.type_name());
  return v.template get<double>();
}

// The getters are defined in this source alone, so one added to the header must be listed here
// too, or its callers will not link.
#define VELLAMOR_JSON_INSTANTIATE(J)                        \
  template Result<bool> as_bool<J>(const J&);               \
  template Result<std::string> as_string<J>(const J&);      \
  template Result<std::int64_t> as_i64<J>(const J&);        \
  template Result<std::uint64_t> as_u64<J>(const J&);       \
  template Result<std::int32_t> as_i32<J>(const J&);        \
  template Result<std::uint32_t> as_u32<J>(const J&);       \
  template Result<double> as_f64<J>(const J&);
VELLAMOR_JSON_INSTANTIATE(Sorted)
VELLAMOR_JSON_INSTANTIATE(Ordered)

}  // namespace vellamor::json
