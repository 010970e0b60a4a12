/*
 * Turns C++ values into JSON and parsed JSON back into C++ values, choosing a branch from the
 * static type at compile time. Write sends a value to a Writer and calls itself for optionals,
 * list items and record fields; Decode hands over to DecodeAny, which works the other way and
 * passes records to DecodeRecord. Both directions walk a record through its kJSONFields tuple.
 * Decoding of scalars sits in plain functions outside the templates, and the first failure ends
 * the walk and comes back as the Result.
 */
#pragma once
// Template bodies of json.hpp; included at its end only.

#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace tarnvale::platform::json {

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Leaves out bool and the character types, which std::integral accepts, so that a char holding 'A'
// is not quietly written as 65. A char member stops at the static_assert instead.
template <class V>
concept Integer = std::integral<V> && !std::same_as<V, bool> && !std::same_as<V, char> &&
                  !std::same_as<V, char8_t> && !std::same_as<V, char16_t> &&
                  !std::same_as<V, char32_t> && !std::same_as<V, wchar_t>;

// Covers std::string, std::string_view, const char* and character arrays, so a literal can be
// written as a value. A record that also converts to std::string_view still counts as a record.
template <class V>
concept StringLike = std::is_convertible_v<const V&, std::string_view> && !JSONRecord<V>;

// Decoding of scalars, shared by all records (json.cpp). `field` names the target in errors.
Result<void> DecodeBool(const Value& v, bool& out, std::string_view field);
Result<void> DecodeString(const Value& v, std::string& out, std::string_view field);
Result<void> DecodeDouble(const Value& v, double& out, std::string_view field);
Result<void> DecodeInteger(const Value& v, std::int64_t min, std::int64_t max, std::int64_t& out,
                           std::string_view field);
Result<void> DecodeUnsigned(const Value& v, std::uint64_t max, std::uint64_t& out,
                            std::string_view field);
Error TypeError(const Value& v, std::string_view want, std::string_view field);

// Key equality ignoring letter case (ASCII and the common simple Unicode folds).
bool FoldEqual(std::string_view a, std::string_view b);

// An engaged optional scalar is not empty whatever it holds: an optional int holding 0 is written
// as 0, while a plain int of 0 is dropped.
template <class M>
bool IsEmpty(const M& m) {
  if constexpr (std::same_as<M, bool>) {
    return !m;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return m == 0;
  } else if constexpr (IsOptional<M>::value) {
    if constexpr (IsVector<typename M::value_type>::value) {
      return !m.has_value() || m->empty();
    } else {
      return !m.has_value();
    }
  } else if constexpr (IsVector<M>::value || std::same_as<M, std::string>) {
    return m.empty();
  } else if constexpr (std::same_as<M, Raw>) {
    return m.Encoded.empty();
  } else if constexpr (std::same_as<M, Object>) {
    return m.Empty();
  } else if constexpr (std::same_as<M, Value>) {
    return m.is_null();
  } else {
    return false;  // records are never omitted
  }
}

// Declared ahead because DecodeRecord and DecodeAny call each other for nested records.
template <class V>
Result<void> DecodeAny(const Value& v, V& out, std::string_view field);

template <JSONRecord T>
Result<void> DecodeRecord(const Value& v, T& out) {
  if (!v.is_object()) return std::unexpected(TypeError(v, "object", ""));
  Result<void> result;
  // Follows the order of the document, not of the declaration, and stops once a member fails. If
  // "ID" and "id" both reach the same integer field, the later non-null one wins.
  for (auto it = v.begin(); it != v.end() && result; ++it) {
    const std::string& key = it.key();
    bool found = false;
    auto attempt = [&](const auto& f, bool fold) {
      // The fold expression still calls attempt for the fields after a match; testing found makes
      // those calls return at once, so the first declared match wins.
      if (found || !(fold ? FoldEqual(key, f.Key) : key == f.Key)) return;
      found = true;
      result = DecodeAny(it.value(), out.*(f.Member), f.Key);
    };
    // Exact match first, so "ID" and "id" fields could coexist; otherwise ignore case.
    std::apply([&](const auto&... f) { (attempt(f, false), ...); }, T::kJSONFields);
    if (!found) std::apply([&](const auto&... f) { (attempt(f, true), ...); }, T::kJSONFields);
  }
  return result;
}

template <class V>
Result<void> DecodeAny(const Value& v, V& out, std::string_view field) {
  // Tested before the type is looked at, so an optional that already holds a value keeps it on
  // null instead of being reset.
  if (v.is_null()) return {};
  if constexpr (std::same_as<V, bool>) {
    return DecodeBool(v, out, field);
  } else if constexpr (std::same_as<V, std::string>) {
    return DecodeString(v, out, field);
  } else if constexpr (std::floating_point<V>) {
    double d = 0;
    auto r = DecodeDouble(v, d, field);
    if (r) {
      // For a float, 1e39 is refused because the cast could not hold it, while 0.1 passes and is
      // rounded to the nearest float.
      if constexpr (!std::same_as<V, double>) {
        // A narrower real type must hold the value too.
        if (d > std::numeric_limits<V>::max() || d < std::numeric_limits<V>::lowest()) {
          return std::unexpected(TypeError(v, "a smaller number", field));
        }
      }
      out = static_cast<V>(d);
    }
    return r;
  } else if constexpr (Integer<V> && std::is_signed_v<V>) {
    std::int64_t n = 0;
    // The limits of V go along as the accepted range, so the cast back to V loses nothing; `out`
    // is assigned on success only.
    auto r =
        DecodeInteger(v, std::numeric_limits<V>::min(), std::numeric_limits<V>::max(), n, field);
    if (r) out = static_cast<V>(n);
    return r;
  } else if constexpr (Integer<V>) {
    std::uint64_t n = 0;
    auto r = DecodeUnsigned(v, std::numeric_limits<V>::max(), n, field);
    if (r) out = static_cast<V>(n);
    return r;
  } else if constexpr (IsOptional<V>::value) {
    // Engaged in place and only when empty, so a record already held is updated field by field and
    // keeps the fields the JSON does not name.
    if (!out.has_value()) out.emplace();
    return DecodeAny(v, *out, field);
  } else if constexpr (IsVector<V>::value) {
    if (!v.is_array()) return std::unexpected(TypeError(v, "array", field));
    // Built aside and moved in at the end, so a bad element leaves the old list untouched. For a
    // list of integers, [1, null, 3] gives 1, 0, 3.
    V fresh;
    fresh.reserve(v.size());
    for (const auto& item : v) {
      fresh.emplace_back();  // a null element stays an empty value
      auto r = DecodeAny(item, fresh.back(), field);
      if (!r) return r;
    }
    out = std::move(fresh);
    return {};
  } else if constexpr (std::same_as<V, Value>) {
    out = v;
    return {};
  } else if constexpr (std::same_as<V, Raw>) {
    // Holds a fresh compact encoding of the parsed value, not the source text, so the white space
    // of the input is gone.
    out.Encoded.clear();
    Writer w(out.Encoded);
    WriteValue(w, v);
    return {};
  } else if constexpr (JSONRecord<V>) {
    return DecodeRecord(v, out);
  } else {
    // Depends on V, so it fires only when a type that no branch above takes is really used.
    static_assert(sizeof(V) == 0, "type cannot be decoded from JSON");
  }
}

}  // namespace detail

template <class V>
void Write(Writer& w, const V& v) {
  if constexpr (std::same_as<V, bool>) {
    w.Bool(v);
  } else if constexpr (detail::Integer<V> && std::is_signed_v<V>) {
    w.Int(static_cast<std::int64_t>(v));
  } else if constexpr (detail::Integer<V>) {
    w.Uint(static_cast<std::uint64_t>(v));
  } else if constexpr (std::floating_point<V>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::same_as<V, Raw>) {
    // Nothing at all after a key or between commas would break the JSON, so an empty Raw becomes
    // null.
    if (v.Encoded.empty()) {
      w.Null();
    } else {
      w.RawValue(v.Encoded);
    }
  } else if constexpr (std::same_as<V, Object>) {
    v.WriteTo(w);
  } else if constexpr (std::same_as<V, Value>) {
    WriteValue(w, v);
  } else if constexpr (std::same_as<V, std::nullptr_t> || std::same_as<V, std::nullopt_t>) {
    w.Null();
  } else if constexpr (detail::IsOptional<V>::value) {
    if (v.has_value()) {
      Write(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (detail::IsVector<V>::value) {
    w.BeginArray();
    for (const auto& item : v) Write(w, item);
    w.EndArray();
  } else if constexpr (JSONRecord<V>) {
    w.BeginObject();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            const auto& member = v.*(field.Member);
            if (field.OmitEmpty && detail::IsEmpty(member)) return;
            if (field.PlainKey) {
              w.PlainKey(field.Key);
            } else {
              w.Key(field.Key);
            }
            Write(w, member);
          };
          (one(f), ...);
        },
        V::kJSONFields);
    w.EndObject();
  } else if constexpr (detail::StringLike<V>) {
    w.String(std::string_view(v));
  } else {
    static_assert(sizeof(V) == 0, "type cannot be written as JSON");
  }
}

// The json:: is needed: inside the class, the member Encode() would hide the free function
// template.
template <class V>
Object& Object::Put(std::string key, const V& v) {
  return Set(std::move(key), json::Encode(v));
}

template <class V>
Result<void> Decode(const Value& v, V& out) {
  return detail::DecodeAny(v, out, "");
}

}  // namespace tarnvale::platform::json
