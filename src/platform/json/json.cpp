#include "platform/json/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "platform/text/text.hpp"

namespace tarnvale::platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendRaw(std::string& out, std::string_view s) { out.append(s.data(), s.size()); }

// IsPlainByte as a table: every byte of every string written passes this test.
constexpr auto kPlainASCII = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = IsPlainByte(static_cast<unsigned char>(c));
  return t;
}();
bool plainASCII(unsigned char c) { return kPlainASCII[c]; }

// The length of the well-formed two- or three-byte UTF-8 sequence at s[i] when it goes out as
// it is (anything but U+2028 and U+2029): the bulk of Chinese text, checked here without a
// full decode. 0 for everything else, which the caller decodes in full.
std::size_t plainMultibyte(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return i + 1 < s.size() && (at(1) & 0xC0) == 0x80 ? 2 : 0;
  if (c < 0xE0 || c > 0xEF || i + 2 >= s.size()) return 0;
  const unsigned char c1 = at(1);
  const unsigned char c2 = at(2);
  if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && c1 < 0xA0) return 0;                                 // overlong
  if (c == 0xED && c1 >= 0xA0) return 0;                                // a surrogate
  if (c == 0xE2 && c1 == 0x80 && (c2 == 0xA8 || c2 == 0xA9)) return 0;  // U+2028, U+2029
  return 3;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  // Bytes that go out as they are (plain ASCII, whole UTF-8 sequences) are appended a run at a
  // time; only what is escaped is written byte by byte.
  std::size_t run = 0;
  const auto flush = [&] { appendRaw(out, s.substr(run, i - run)); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (plainASCII(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Control bytes, and < > & kept out of raw form so a reply can never be read as
          // markup.
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      run = ++i;
      continue;
    }
    if (const std::size_t n = plainMultibyte(s, i)) {
      i += n;
      continue;
    }
    const auto rune = platform::text::DecodeRune(s, i);
    if (!rune) {
      flush();
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    const auto [cp, len] = *rune;
    if (cp == 0x2028 || cp == 0x2029) {
      // Line separators end a JavaScript string literal.
      flush();
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      run = i + len;
    }
    i += len;
  }
  flush();
  out += '"';
}

// JSON has no notation for infinities or NaN, so they become null and do not read back as numbers.
void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Without this branch zero would count as smaller than 1e-6 below and come out as "0e+0".
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // Scientific to_chars gives the shortest digits that read back exactly. (Fixed to_chars
  // would print the exact binary value of large numbers, 123456789012345683968 instead of
  // 123456789012345680000, so plain notation is laid out here from those digits.)
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;  // the buffer holds any double
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  // The sign is written here once, so all the layouts below deal with bare digits.
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  // For 1234.5 the text is "1.2345e+03", which splits into the mantissa "1.2345" and the exponent
  // text "+03".
  const std::size_t epos = text.find('e');
  std::string_view mantissa = text.substr(0, epos);
  std::string_view exp_text = text.substr(epos + 1);  // sign and at least two digits
  const int exp = platform::text::ParseInt<int>(exp_text).value_or(0);

  const double a = std::fabs(v);
  // Very small and very large values keep the exponent form, with its sign: 1e21 is written
  // "1e+21" and 1.5e-7 as "1.5e-7".
  if (a < 1e-6 || a >= 1e21) {
    appendRaw(out, mantissa);
    out += 'e';
    out += exp_text.front();
    out += std::to_string(exp < 0 ? -exp : exp);  // no zero padding: 1e-7, not 1e-07
    return;
  }
  // From here the value is its digits without a point, and exp tells where the point belongs:
  // after digit number exp + 1.
  std::string digits;
  digits += mantissa.front();
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // skip the point
  const int n = static_cast<int>(digits.size());
  if (exp < 0) {
    // 0.00125 has digits "125" and exp -3, so two zeros go between the point and the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp >= n - 1) {
    // A whole number: 1500 has digits "15" and exp 3, so 3 - 1 = 2 zeros are added.
    out += digits;
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else {
    // The point falls inside the digits: "12345" with exp 3 splits after four of them into 1234.5.
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp + 1));
  }
}

// --- Writer ---

Writer::Writer(std::string& out, int indent) : out_(out), indent_(indent) {}

// Indents by the number of levels open right now, which is why the End methods pop their level
// before calling this. With an indent of zero or less the output stays on one line.
void Writer::newline() {
  if (indent_ <= 0) return;
  out_ += '\n';
  out_.append(stack_.size() * static_cast<std::size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.Empty) out_ += ',';
  top.Empty = false;
  newline();
}

// beforeValue has to run before the push: it must mark the enclosing level as filled, not the new
// one.
Writer& Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({false, true});
  return *this;
}

Writer& Writer::EndObject() {
  const bool empty = stack_.back().Empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({true, true});
  return *this;
}

Writer& Writer::EndArray() {
  const bool empty = stack_.back().Empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += ']';
  return *this;
}

// The flag is set last, so that the next value follows the colon directly. Duplicate keys are not
// detected here.
Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out_, key);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::PlainKey(std::string_view key) {
  beforeValue();
  out_ += '"';
  appendRaw(out_, key);
  out_ += indent_ > 0 ? "\": " : "\":";
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view v) {
  beforeValue();
  AppendQuoted(out_, v);
  return *this;
}

Writer& Writer::Int(std::int64_t v) {
  // The longest 64-bit integer takes 20 characters with its sign, so the conversion cannot run out
  // of room.
  beforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
  return *this;
}

Writer& Writer::Uint(std::uint64_t v) {
  beforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
  return *this;
}

Writer& Writer::Double(double v) {
  beforeValue();
  AppendDouble(out_, v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// The text goes in unchecked and is not re-indented, so it must be exactly one complete JSON
// value.
Writer& Writer::RawValue(std::string_view encoded) {
  beforeValue();
  appendRaw(out_, encoded);
  return *this;
}

// --- Object ---

Object& Object::Set(std::string key, std::string encoded_value) {
  // A linear search keeps keys unique: setting a key again replaces its value in place.
  for (auto& [k, v] : members_) {
    if (k == key) {
      v = std::move(encoded_value);
      return *this;
    }
  }
  members_.emplace_back(std::move(key), std::move(encoded_value));
  return *this;
}

// Sorts pointers, so the strings are not copied and members_ keeps its own order. Capitals come
// before small letters: "Z" is written ahead of "a".
void Object::WriteTo(Writer& w) const {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(members_.size());
  for (const auto& m : members_) sorted.push_back(&m);
  // std::string compares as unsigned bytes, which is the order the wire format wants.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  w.BeginObject();
  for (const auto* m : sorted) w.Key(m->first).RawValue(m->second);
  w.EndObject();
}

std::string Object::Encode() const {
  std::string out;
  Writer w(out);
  WriteTo(w);
  return out;
}

// Recurses once per nesting level, so stack use grows with the depth of the value. Parsed values
// are bounded by kMaxDepth; values put together in code have no such bound.
void WriteValue(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        WriteValue(w, it.value());
      }
      w.EndObject();
      break;
    case Value::value_t::array:
      w.BeginArray();
      for (const auto& item : v) WriteValue(w, item);
      w.EndArray();
      break;
    case Value::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case Value::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case Value::value_t::number_integer:
      w.Int(v.get<std::int64_t>());
      break;
    case Value::value_t::number_unsigned:
      w.Uint(v.get<std::uint64_t>());
      break;
    case Value::value_t::number_float:
      w.Double(v.get<double>());
      break;
    default:  // null, and the binary/discarded kinds a text parse never yields
      w.Null();
      break;
  }
}

// --- Reading ---

std::string SanitizeUTF8(std::string_view text) {
  // The library rejects malformed UTF-8, so each bad byte is replaced by the three bytes of
  // U+FFFD. The result can therefore grow to three times the reserved size.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto rune = platform::text::DecodeRune(text, i);
    if (!rune) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      appendRaw(out, text.substr(i, rune->second));
      i += rune->second;
    }
  }
  return out;
}

namespace {

// Objects and arrays count together, so [{"a":[1]}] reaches depth 3. Depth 10000 itself is still
// accepted.
constexpr std::size_t kMaxDepth = 10000;

// The library's DOM builder behind a nesting limit, so hostile input cannot make the value
// (and any later walk over it) arbitrarily deep. Errors are reported, never thrown.
class LimitedDomParser {
 public:
  // The false turns off exceptions in the builder, which then reports failure through its return
  // value.
  explicit LimitedDomParser(Value& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Value::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Value::number_float_t v, const std::string& s) {
    return dom_.number_float(v, s);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Value::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    // Checked before the builder is called, so the level over the limit is never created;
    // returning false stops the parse.
    if (++depth_ > kMaxDepth) return tooDeep();
    return dom_.start_object(n);
  }
  bool key(std::string& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (++depth_ > kMaxDepth) return tooDeep();
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t /*pos*/, const std::string& /*token*/, const Exception& ex) {
    // Keeps the first message, so a later report cannot replace the original cause.
    if (message_.empty()) message_ = ex.what();
    return false;
  }

  const std::string& Message() const { return message_; }

 private:
  bool tooDeep() {
    message_ = "json: exceeded max depth";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  std::size_t depth_ = 0;
  std::string message_;
};

// LimitedDomParser for ParseWholeEach: a top-level array is not built; each of its elements is
// built on its own and handed on when complete.
class EachElementParser {
 public:
  EachElementParser(Value& root, const std::function<bool(Value&)>& each)
      : root_(root), root_dom_(root, false), each_(each) {}

  bool null() { return dom().null() && ended(); }
  bool boolean(bool v) { return dom().boolean(v) && ended(); }
  bool number_integer(Value::number_integer_t v) { return dom().number_integer(v) && ended(); }
  bool number_unsigned(Value::number_unsigned_t v) { return dom().number_unsigned(v) && ended(); }
  bool number_float(Value::number_float_t v, const std::string& s) {
    return dom().number_float(v, s) && ended();
  }
  bool string(std::string& v) { return dom().string(v) && ended(); }
  bool binary(Value::binary_t& v) { return dom().binary(v) && ended(); }
  bool start_object(std::size_t n) {
    if (++depth_ > kMaxDepth) return tooDeep();
    return dom().start_object(n);
  }
  bool key(std::string& v) { return dom().key(v); }
  bool end_object() {
    --depth_;
    return dom().end_object() && ended();
  }
  bool start_array(std::size_t n) {
    if (++depth_ > kMaxDepth) return tooDeep();
    if (depth_ == 1) {
      streaming_ = true;
      root_ = Value::array();
      return true;
    }
    return dom().start_array(n);
  }
  bool end_array() {
    --depth_;
    if (streaming_ && depth_ == 0) return true;
    return dom().end_array() && ended();
  }
  template <class Exception>
  bool parse_error(std::size_t /*pos*/, const std::string& /*token*/, const Exception& ex) {
    if (message_.empty()) message_ = ex.what();
    return false;
  }

  const std::string& Message() const { return message_; }

 private:
  using Dom = nlohmann::detail::json_sax_dom_parser<Value>;

  // Where the next event goes: the element being read (a new one when the event starts an
  // element), or the top-level value when that is no array.
  Dom& dom() {
    if (!streaming_) return root_dom_;
    if (!element_dom_) {
      element_ = Value();
      element_dom_.emplace(element_, false);
    }
    return *element_dom_;
  }
  // After an event: an element it completed goes to `each_`.
  bool ended() {
    if (!streaming_ || depth_ != 1) return true;
    element_dom_.reset();
    if (each_(element_)) return true;
    message_ = "json: element refused";
    return false;
  }
  bool tooDeep() {
    message_ = "json: exceeded max depth";
    return false;
  }

  Value& root_;
  Dom root_dom_;
  const std::function<bool(Value&)>& each_;
  bool streaming_ = false;
  Value element_;
  std::optional<Dom> element_dom_;
  std::size_t depth_ = 0;
  std::string message_;
};

bool validUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto rune = platform::text::DecodeRune(text, i);
    if (!rune) return false;
    i += rune->second;
  }
  return true;
}

// Runs `sax` over `text`, cleaned of invalid UTF-8 first (a copy only when it holds some).
template <class Sax>
Result<void> runSax(std::string_view text, bool strict, Sax& sax) {
  std::string clean;
  if (!validUTF8(text)) {
    clean = SanitizeUTF8(text);
    text = clean;
  }
  // Numbers beyond the double range are a parse error of the library (out_of_range 406).
  const bool ok = Value::sax_parse(text.begin(), text.end(), &sax,
                                   nlohmann::detail::input_format_t::json, strict);
  if (!ok) {
    return Fail(Errc::kParse, sax.Message().empty() ? "json: invalid input" : sax.Message());
  }
  return {};
}

Result<Value> parse(std::string_view text, bool strict) {
  Value root;
  LimitedDomParser sax(root);
  if (auto r = runSax(text, strict, sax); !r) return std::unexpected(r.error());
  return root;
}

const char* kindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      return "object";
    case Value::value_t::array:
      return "array";
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

// Simple case folding of one code point towards lower case: ASCII, Latin-1, Greek and Cyrillic
// capitals, plus the two non-ASCII letters that fold onto ASCII ones (Kelvin sign, long s).
char32_t foldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 0x20;
  if (r < 0x80) return r;
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  // 0xD7 is the multiplication sign, which sits among the capitals; shifting it would turn it into
  // the division sign.
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  // 0x3A2 is an unassigned gap; shifted, it would become the final sigma.
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 0x20;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  // This block lies 0x50 below its small letters: 0x401 folds to 0x451.
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  return r;
}

// Next code point of `s` from `i`; a bad byte counts as itself.
char32_t nextRune(std::string_view s, std::size_t& i) {
  const auto rune = platform::text::DecodeRune(s, i);
  // Byte 0xFF becomes 0xDCFF, a surrogate value that is no character, so a bad byte matches only
  // the same bad byte.
  if (!rune) return 0xDC00 + static_cast<unsigned char>(s[i++]);  // never equals a letter
  i += rune->second;
  return rune->first;
}

}  // namespace

// Accepts {"a":1} followed by other text, which ParseWhole refuses.
Result<Value> ParseFirst(std::string_view text) { return parse(text, false); }

Result<Value> ParseWhole(std::string_view text) { return parse(text, true); }

Result<Value> ParseWholeEach(std::string_view text, const std::function<bool(Value&)>& each) {
  Value root;
  EachElementParser sax(root, each);
  if (auto r = runSax(text, true, sax); !r) return std::unexpected(r.error());
  return root;
}

namespace detail {

// A string found where a bool belongs gives: json: cannot decode string into field "on" of type
// bool. With no field name, the part from "field" to "of type" is left out.
Error TypeError(const Value& v, std::string_view want, std::string_view field) {
  std::string msg = "json: cannot decode ";
  msg += kindName(v);
  msg += " into ";
  if (!field.empty()) {
    msg += "field \"";
    msg += field;
    msg += "\" of type ";
  }
  msg += want;
  return Error{Errc::kParse, std::move(msg)};
}

Result<void> DecodeBool(const Value& v, bool& out, std::string_view field) {
  if (!v.is_boolean()) return std::unexpected(TypeError(v, "bool", field));
  out = v.get<bool>();
  return {};
}

Result<void> DecodeString(const Value& v, std::string& out, std::string_view field) {
  if (!v.is_string()) return std::unexpected(TypeError(v, "string", field));
  out = v.get_ref<const std::string&>();
  return {};
}

Result<void> DecodeDouble(const Value& v, double& out, std::string_view field) {
  // The library's is_number_integer is also true for unsigned values, hence the extra test in the
  // next branch. Integers beyond 2^53 may be rounded to the nearest double.
  if (v.is_number_float()) {
    out = v.get<double>();
  } else if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = static_cast<double>(v.get<std::int64_t>());
  } else if (v.is_number_unsigned()) {
    out = static_cast<double>(v.get<std::uint64_t>());
  } else {
    return std::unexpected(TypeError(v, "float64", field));
  }
  return {};
}

// Parsed numbers without a minus sign are held as unsigned, so they take the first branch, which
// compares with max alone. That relies on max not being negative and min not being above zero. For
// -128 to 127, 200 fails there, while -5 goes on to the signed branch and passes.
Result<void> DecodeInteger(const Value& v, std::int64_t min, std::int64_t max, std::int64_t& out,
                           std::string_view field) {
  // A real (with a fraction or exponent, or too long for 64 bits) never fits an integer field.
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) {
      return std::unexpected(TypeError(v, "an integer in range", field));
    }
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    const std::int64_t n = v.get<std::int64_t>();
    if (n < min || n > max) return std::unexpected(TypeError(v, "an integer in range", field));
    out = n;
    return {};
  }
  return std::unexpected(TypeError(v, "integer", field));
}

Result<void> DecodeUnsigned(const Value& v, std::uint64_t max, std::uint64_t& out,
                            std::string_view field) {
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > max) return std::unexpected(TypeError(v, "an integer in range", field));
    out = u;
    return {};
  }
  // The minus sign makes the library store this zero as a signed integer, so it misses the branch
  // above; other negative values are refused.
  if (v.is_number_integer() && v.get<std::int64_t>() == 0) {  // "-0"
    out = 0;
    return {};
  }
  return std::unexpected(TypeError(v, "unsigned integer", field));
}

// The two positions advance separately because equal letters can differ in length: the Kelvin sign
// takes three bytes and matches the one-byte "k". Comparing sizes up front would therefore be
// wrong.
bool FoldEqual(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (foldRune(nextRune(a, i)) != foldRune(nextRune(b, j))) return false;
  }
  // Both must be used up, otherwise "ab" would equal "abc".
  return i == a.size() && j == b.size();
}

}  // namespace detail

}  // namespace tarnvale::platform::json
