#pragma once
// JSON for the wire and the history file.
//
// Writing follows the service's conventions to the byte: records in declaration order with
// omit-empty fields dropped, ad-hoc objects with keys in ascending byte order, `<`, `>`, `&`,
// U+2028 and U+2029 escaped, other control characters as short escapes or lower-case \u00XX,
// each byte of invalid UTF-8 as \ufffd, and doubles in shortest round-trip form (plain notation
// from 1e-6 up to below 1e21, exponent form such as 1e-7 and 1e+21 outside, no point when whole).
//
// Reading goes through nlohmann/json: keys match exactly, else without regard to case; unknown
// keys are ignored; null leaves a field unchanged; a wrong type or a number that does not fit
// fails the whole read.
//
// A record declares its fields once, and Encode/Decode both use that declaration:
//
//   struct Record {
//     std::int64_t id = 0;
//     std::string line;
//     static constexpr auto kJSONFields = std::tuple{
//         json::F("id", &Record::id), json::F("line", &Record::line, json::kOmitEmpty)};
//   };
//
// Member types: bool, std::int64_t, int, double, std::string, nested records,
// std::vector<X> (written [] when empty), std::optional<X> (nullopt written as null; use
// std::optional<std::vector<X>> for a list that may be null), json::Raw (pre-encoded JSON),
// json::Object and json::Value. Omit-empty drops "", 0, false, nullopt, an empty list (also an
// engaged but empty std::optional<std::vector<X>>), an empty Raw or Object and a null Value;
// nested records are never omitted.

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace tarnvale::platform::json {

// Appends `s` as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view s);
// Appends a double in the shortest round-trip form (NaN/Inf are written as null).
void AppendDouble(std::string& out, double v);

// Streaming writer. indent 0 writes compact JSON; indent 2 writes the history file layout
// (one member per line, "key": value, empty containers as [] / {}).
class Writer {
 public:
  explicit Writer(std::string& out, int indent = 0);
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  // A key known to need no escaping (a record's field name), written as it is.
  Writer& PlainKey(std::string_view key);
  Writer& String(std::string_view v);
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  Writer& RawValue(std::string_view encoded);  // an already encoded JSON value

 private:
  void beforeValue();
  void newline();
  std::string& out_;
  int indent_;
  struct Level {
    bool Array;
    bool Empty;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// A pre-encoded JSON value kept as-is.
struct Raw {
  std::string Encoded;
};

enum Omit : bool { kKeep = false, kOmitEmpty = true };

template <class T, class M>
struct Field {
  std::string_view Key;
  M T::*Member;
  bool OmitEmpty;
  bool PlainKey;  // printable ASCII that needs no escaping, worked out once
};

// Printable ASCII that a quoted string carries as it is (JSON's rule, and < > & kept out so a
// reply can never be read as markup).
constexpr bool IsPlainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

constexpr bool IsPlainKey(std::string_view key) {
  for (char c : key) {
    if (!IsPlainByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

template <class T, class M>
constexpr Field<T, M> F(std::string_view key, M T::*member, Omit omit = kKeep) {
  return Field<T, M>{key, member, omit, IsPlainKey(key)};
}

template <class T>
concept JSONRecord = requires {
  T::kJSONFields;
};

// An ad-hoc object: keys are written in ascending byte order whatever the insertion order.
// Setting a key again replaces its value. Values are kept encoded compactly, also inside an
// indented writer.
class Object {
 public:
  Object& Set(std::string key, std::string encoded_value);
  template <class V>
  Object& Put(std::string key, const V& v);
  bool Empty() const { return members_.empty(); }
  void WriteTo(Writer& w) const;
  std::string Encode() const;  // compact, no trailing newline

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// Writes any supported value.
template <class V>
void Write(Writer& w, const V& v);

// Compact encoding of a value, without the reply's trailing line feed.
template <class V>
std::string Encode(const V& v) {
  std::string out;
  out.reserve(512);  // most replies are small: one allocation instead of a string regrown
  Writer w(out);
  Write(w, v);
  return out;
}

// --- Reading ---

using Value = nlohmann::ordered_json;

// Replaces every byte of invalid UTF-8 with U+FFFD so the parser accepts the text.
std::string SanitizeUTF8(std::string_view text);
// Parses one JSON value from the start of `text` and ignores whatever follows it. Invalid
// UTF-8 is read as U+FFFD per bad byte. Fails on empty or blank input, a syntax error, a number
// beyond the double range, or nesting deeper than 10000 levels.
Result<Value> ParseFirst(std::string_view text);
// Parses `text`, which must hold exactly one JSON value (white space around it allowed);
// otherwise as ParseFirst.
Result<Value> ParseWhole(std::string_view text);
// ParseWhole for a large array: each element of a top-level array goes to `each` as soon as it
// is read, and is not kept, so that the array costs one element's memory instead of all of
// theirs. Returns the top-level value, an array as an empty one. `each` returning false stops
// the parse as a failure.
Result<Value> ParseWholeEach(std::string_view text, const std::function<bool(Value&)>& each);

// Decodes `v` into `out`. Fails (leaving `out` partly written) on a wrong type or a number
// that does not fit; null leaves `out` unchanged (also at the top level). Object keys are
// matched to fields exactly, else without regard to case; unknown keys are ignored. Integer
// fields take only JSON integers within their range (no fraction, no exponent); double fields
// take any number; a vector needs an array and is replaced by it; an optional becomes engaged
// by any non-null value.
template <class V>
Result<void> Decode(const Value& v, V& out);

// Writes a parsed value (objects keep their order; numbers keep their integer or real kind).
void WriteValue(Writer& w, const Value& v);

}  // namespace tarnvale::platform::json

#include "platform/json/json_impl.hpp"
