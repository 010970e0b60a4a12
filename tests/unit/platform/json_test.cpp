/*
 * Pins down the exact text the JSON writer produces and what the reader accepts, mostly with
 * tables of inputs and expected results. Text goes in through ParseWhole or ParseFirst, which
 * yield a generic value; Decode then moves that value into a record, and Encode, Write or
 * WriteValue turn values back into text. Records take part through a static kJSONFields tuple that
 * ties keys to members. Number and string checks come first because the record, layout and parsing
 * cases build on the same number forms and escapes.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tarnvale::platform::json {
namespace {

// --- Numbers ---

TEST(JSONNumberTest, DoubleForms) {
  struct Case {
    double v;
    const char* want;
  };
  // Rows sit on both sides of the two notation edges: magnitudes from 1e-6 up to but not including
  // 1e21 are written plainly, the rest with an exponent. So 1e-6 gives "0.000001" while 9.99e-7
  // keeps its exponent. The exponent has no padding zero ("1e-7") but carries a plus sign when
  // positive ("1e+21").
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {10.0, "10"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1.2345e-10, "1.2345e-10"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1e100, "-1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {94.03, "94.03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendDouble(out, c.v);
    EXPECT_EQ(out, c.want);
    // The shortest form still reads back to the very same double.
    const double back = std::strtod(out.c_str(), nullptr);
    // Compares bits rather than values, since 0.0 == -0.0 holds and would hide a lost minus sign.
    EXPECT_EQ(std::memcmp(&back, &c.v, sizeof back), 0);
  }
}

TEST(JSONNumberTest, RandomDoublesReadBackAndPickTheirNotation) {
  std::uint64_t x = 0x9e3779b97f4a7c15ull;  // fixed seed: failures reproduce
  for (int i = 0; i < 200000; ++i) {
    // One xorshift step. Each line is invertible, so a nonzero state never turns into zero and the
    // sequence cannot get stuck there.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double v;
    std::memcpy(&v, &x, sizeof v);
    // Bit patterns with all exponent bits set are NaN or infinity. They are written as null and
    // cannot read back, so they are skipped.
    if (!std::isfinite(v)) continue;
    if (i % 2 == 0) {  // move half of them near the notation edges
      int e = 0;
      // frexp leaves a fraction of magnitude 0.5 up to 1. As i is even here, the new exponent runs
      // from -40 to 118, so magnitudes span 2^-41 to just under 2^118. That range holds both
      // edges, 1e-6 (about 2^-20) and 1e21 (about 2^70), which raw random bits would seldom come
      // near.
      v = std::ldexp(std::frexp(v, &e), (i % 160) - 40);
    }
    std::string out;
    AppendDouble(out, v);
    SCOPED_TRACE(out);
    const double back = std::strtod(out.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&back, &v, sizeof back), 0);
    const double a = std::fabs(v);
    // Zero is below 1e-6 yet written without an exponent, hence the separate test for it.
    const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    ASSERT_EQ(out.find('e') != std::string::npos, exponent);
    ASSERT_EQ(out.find(".0e"), std::string::npos);
    // The trailing zero matters only after a decimal point: "0.10" would not be shortest, but the
    // zeros in "100" are digits of the number.
    if (!exponent && out.find('.') != std::string::npos) {
      ASSERT_NE(out.back(), '0');
    }
  }
}

TEST(JSONNumberTest, NonFiniteAndIntegers) {
  std::string out;
  // Both calls share one string, so the result also shows that AppendDouble adds to the end and
  // leaves earlier text alone.
  AppendDouble(out, std::numeric_limits<double>::quiet_NaN());
  AppendDouble(out, std::numeric_limits<double>::infinity());
  EXPECT_EQ(out, "nullnull");
  EXPECT_EQ(Encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  // This value is above 2^53, where doubles can no longer hold every integer, so a detour through
  // double would change its last digits.
  EXPECT_EQ(Encode(std::int64_t{1715000000123456789}), "1715000000123456789");
  EXPECT_EQ(Encode(-42), "-42");
}

// --- Strings ---

TEST(JSONStringTest, Escapes) {
  struct Case {
    // A std::string because one input starts with a NUL byte and is built with an explicit length
    // of 3; a plain C string would end before its first character.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\u00e9 \u4e2d\u6587 \U0001F600", "\"caf\u00e9 \u4e2d\u6587 \U0001F600\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JSONStringTest, InvalidUTF8OneReplacementPerBadByte) {
  struct Case {
    const char* name;
    std::string in;
    int bad;             // \ufffd expected, each in place of one byte
    std::string suffix;  // valid text after the bad bytes
  };
  // A malformed sequence is not replaced as a whole: the first byte costs one replacement and
  // reading resumes at the very next byte. Thus ED A0 80 gives three, and in E2 E2 82 AC only the
  // first E2 is lost and the euro sign after it survives. The letter z ends the hex escape before
  // it; a letter from a to f would be taken as another hex digit.
  const Case cases[] = {
      {"lone FF", "\xff", 1, ""},
      {"lone continuation", "\x80", 1, ""},
      {"overlong slash", "\xc0\xaf", 2, ""},
      {"overlong 3-byte", "\xe0\x80\xaf", 3, ""},
      {"overlong 4-byte", "\xf0\x80\x80\xaf", 4, ""},
      {"surrogate", "\xed\xa0\x80", 3, ""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 4, ""},
      {"F5 lead", "\xf5\x80\x80\x80", 4, ""},
      {"truncated 3-byte", "\xe2\x82", 2, ""},
      {"truncated 4-byte then ASCII", "\xf0\x9f\x98z", 3, "z"},
      {"truncated before valid", "\xe2\xe2\x82\xac", 1, "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = "\"";
    std::string clean;
    for (int i = 0; i < c.bad; ++i) {
      want += "\\ufffd";
      clean += "\xef\xbf\xbd";
    }
    want += c.suffix + "\"";
    clean += c.suffix;
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, want);
    EXPECT_EQ(SanitizeUTF8(c.in), clean);
  }
}

TEST(JSONStringTest, InvalidUTF8InInputReadsAsReplacement) {
  auto v = ParseWhole("{\"type\":\"a\xffz\"}");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ((*v)["type"].get<std::string>(), "a\xef\xbf\xbdz");
  // Once read, it is a real U+FFFD, which is ordinary text for the writer.
  EXPECT_EQ(Encode(*v), "{\"type\":\"a\xef\xbf\xbdz\"}");
}

// --- Records ---

struct L {
  // Has three states to tell apart: no list, an empty list and a filled one.
  std::optional<std::vector<int>> list;
  static constexpr auto kJSONFields = std::tuple{F("list", &L::list, kOmitEmpty)};
};

// The keys differ only in case, so a reader that ignored case from the start could put both values
// into one member.
struct Two {
  int lower = 0;
  int upper = 0;
  static constexpr auto kJSONFields = std::tuple{F("a", &Two::lower), F("A", &Two::upper)};
};

// Holds the same type with and without kOmitEmpty: an empty Raw is written as null under "data"
// and leaves "opt" out altogether.
struct WithRaw {
  Raw data;
  Raw opt;
  static constexpr auto kJSONFields =
      std::tuple{F("data", &WithRaw::data), F("opt", &WithRaw::opt, kOmitEmpty)};
};

struct Inner {
  std::string name;
  int count = 0;
  bool operator==(const Inner&) const = default;
  static constexpr auto kJSONFields =
      std::tuple{F("name", &Inner::name), F("count", &Inner::count, kOmitEmpty)};
};

// Mixes the supported member kinds, some with kOmitEmpty and some without, so that one record
// covers both ways of writing an empty value. The defaulted comparison lets the round trip check
// the whole record at once; it needs Inner to be comparable too.
struct Rec {
  std::int64_t id = 0;
  std::string type;
  std::string line;
  double rate = 0;
  bool ok = false;
  int small = 0;
  std::string kind;
  std::optional<std::string> note;
  std::vector<Inner> items;
  // Unlike items, which writes [] when empty, this one writes null when unset and [] when set but
  // empty.
  std::optional<std::vector<int>> maybe;
  Inner inner;
  std::optional<Inner> extra;
  bool operator==(const Rec&) const = default;
  // The order of the entries is the order of the keys in the output, so moving one changes the
  // expected texts below.
  static constexpr auto kJSONFields = std::tuple{
      F("id", &Rec::id),
      F("type", &Rec::type),
      F("line", &Rec::line, kOmitEmpty),
      F("rate", &Rec::rate),
      F("ok", &Rec::ok, kOmitEmpty),
      F("small", &Rec::small, kOmitEmpty),
      F("kind", &Rec::kind, kOmitEmpty),
      F("note", &Rec::note),
      F("items", &Rec::items),
      F("maybe", &Rec::maybe),
      F("inner", &Rec::inner),
      F("extra", &Rec::extra, kOmitEmpty),
  };
};

TEST(JSONRecordTest, EncodeOrderAndOmitEmpty) {
  // Without kOmitEmpty a default value is still written. The inner record stays as well, although
  // its own zero count is dropped inside it.
  Rec empty;
  EXPECT_EQ(Encode(empty), R"({"id":0,"type":"","rate":0,"note":null,"items":[],"maybe":null,)"
                           R"("inner":{"name":""}})");

  Rec full;
  full.id = 1715000000123456789;
  full.type = "<wan>";
  full.line = "eth0";
  full.rate = 94.5;
  full.ok = true;
  full.small = -3;
  full.kind = "k";
  // A set but empty string is written as "", not as null; only an unset note gives null.
  full.note = "";
  full.items = {{"a", 1}, {"b", 0}};
  full.maybe = std::vector<int>{};
  full.inner = {"in", 2};
  full.extra = Inner{"x", 0};
  EXPECT_EQ(Encode(full),
            R"({"id":1715000000123456789,"type":"\u003cwan\u003e","line":"eth0","rate":94.5,)"
            R"("ok":true,"small":-3,"kind":"k","note":"","items":[{"name":"a","count":1},)"
            R"({"name":"b"}],"maybe":[],"inner":{"name":"in","count":2},"extra":{"name":"x"}})");

  // Round trip through the reader gives the same record back.
  auto parsed = ParseWhole(Encode(full));
  ASSERT_TRUE(parsed.has_value());
  Rec back;
  // Keys left out by kOmitEmpty are missing from the text, so the fresh record must already hold
  // their defaults: the zero count of item "b" comes back only because Inner starts at 0.
  ASSERT_TRUE(Decode(*parsed, back).has_value());
  EXPECT_EQ(back, full);
}

TEST(JSONRecordTest, OmitEmptyOfOptionalList) {
  EXPECT_EQ(Encode(L{}), "{}");
  // An empty list is dropped just like an unset one, so with kOmitEmpty the two cannot be told
  // apart after reading.
  EXPECT_EQ(Encode(L{std::vector<int>{}}), "{}");
  EXPECT_EQ(Encode(L{std::vector<int>{7}}), R"({"list":[7]})");
}

TEST(JSONRecordTest, DecodeCases) {
  struct Case {
    const char* in;
    bool ok;
    // A plain function pointer, which the lambdas convert to because they capture nothing. Rows
    // that must fail carry nullptr.
    void (*check)(const Rec&);
  };
  // Integers must be written as integers and fit the member: 9223372036854775807 is accepted, one
  // more is refused instead of wrapping, and 1.0 or 1e3 fail though their values are whole.
  // Doubles take any number form. Keys match without regard to case, including the Kelvin sign
  // U+212A for k; unknown keys are ignored and the last duplicate wins.
  const Case cases[] = {
      {R"({"ID":7,"TYPE":"lan"})", true,
       [](const Rec& r) {
         EXPECT_EQ(r.id, 7);
         EXPECT_EQ(r.type, "lan");
       }},
      {R"({"id":1715000000123456789})", true,
       [](const Rec& r) { EXPECT_EQ(r.id, 1715000000123456789); }},
      {R"({"id":9223372036854775807})", true,
       [](const Rec& r) { EXPECT_EQ(r.id, std::numeric_limits<std::int64_t>::max()); }},
      {R"({"id":-9223372036854775808})", true,
       [](const Rec& r) { EXPECT_EQ(r.id, std::numeric_limits<std::int64_t>::min()); }},
      {R"({"id":-0})", true, [](const Rec& r) { EXPECT_EQ(r.id, 0); }},
      {R"({"id":9223372036854775808})", false, nullptr},
      {R"({"id":99999999999999999999})", false, nullptr},
      {R"({"id":-9223372036854775809})", false, nullptr},
      {R"({"id":1.0})", false, nullptr},
      {R"({"id":1e3})", false, nullptr},
      {R"({"id":"5"})", false, nullptr},
      {R"({"small":2147483647})", true, [](const Rec& r) { EXPECT_EQ(r.small, 2147483647); }},
      {R"({"small":-2147483648})", true, [](const Rec& r) { EXPECT_EQ(r.small, -2147483648); }},
      {R"({"small":2147483648})", false, nullptr},
      {R"({"small":0.5})", false, nullptr},
      {R"({"rate":1})", true, [](const Rec& r) { EXPECT_EQ(r.rate, 1.0); }},
      {R"({"rate":1e3})", true, [](const Rec& r) { EXPECT_EQ(r.rate, 1000.0); }},
      {R"({"rate":18446744073709551615})", true,
       [](const Rec& r) { EXPECT_EQ(r.rate, 18446744073709551615.0); }},
      {R"({"rate":-1.5e-7})", true, [](const Rec& r) { EXPECT_EQ(r.rate, -1.5e-7); }},
      {R"({"rate":"1"})", false, nullptr},
      {R"({"ok":true})", true, [](const Rec& r) { EXPECT_TRUE(r.ok); }},
      {R"({"ok":1})", false, nullptr},
      {R"({"type":5})", false, nullptr},
      {R"({"type":null,"line":null,"id":null})", true,
       [](const Rec& r) {  // the preset values below survive
         EXPECT_EQ(r.type, "preset");
         EXPECT_EQ(r.id, 99);
       }},
      {R"({"unknown":[1,{"x":null}],"extra_key":"y","type":"x"})", true,
       [](const Rec& r) { EXPECT_EQ(r.type, "x"); }},
      {R"({"type":"a","type":"b"})", true, [](const Rec& r) { EXPECT_EQ(r.type, "b"); }},
      {R"({"Kind":"x"})", true, [](const Rec& r) { EXPECT_EQ(r.kind, "x"); }},
      {R"({"\u212aIND":"kelvin"})", true, [](const Rec& r) { EXPECT_EQ(r.kind, "kelvin"); }},
      {R"({"note":"n"})", true, [](const Rec& r) { EXPECT_EQ(r.note, "n"); }},
      {R"({"note":null})", true, [](const Rec& r) { EXPECT_FALSE(r.note.has_value()); }},
      {R"({"items":[null,{"NAME":"a","count":3}]})", true,
       [](const Rec& r) {
         ASSERT_EQ(r.items.size(), 2u);
         // A null element still takes up its place as a default Inner, so the length and the later
         // positions are kept.
         EXPECT_EQ(r.items[0], Inner{});
         EXPECT_EQ(r.items[1], (Inner{"a", 3}));
       }},
      {R"({"items":{}})", false, nullptr},
      {R"({"items":[{"count":"1"}]})", false, nullptr},
      {R"({"maybe":[]})", true,
       [](const Rec& r) {
         ASSERT_TRUE(r.maybe.has_value());
         EXPECT_TRUE(r.maybe->empty());
       }},
      {R"({"inner":{"name":"n"},"extra":{}})", true,
       [](const Rec& r) {
         EXPECT_EQ(r.inner.name, "n");
         // An empty object sets the optional, with the members of Inner at their defaults.
         EXPECT_EQ(r.extra, Inner{});
       }},
      {R"({"inner":[]})", false, nullptr},
      {"null", true, [](const Rec& r) { EXPECT_EQ(r.id, 99); }},
      {"[1,2]", false, nullptr},
      {R"("text")", false, nullptr},
      {"42", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseWhole(c.in);
    // Even the rejected rows are well-formed JSON. An integer such as 99999999999999999999 has to
    // parse, so that the refusal under test comes from Decode.
    ASSERT_TRUE(v.has_value()) << v.error().message;
    Rec r;
    // Decode fills an existing record instead of resetting it. Presetting two members makes
    // visible that null and missing keys leave them alone.
    r.type = "preset";
    r.id = 99;
    auto res = Decode(*v, r);
    EXPECT_EQ(res.has_value(), c.ok) << (res ? "" : res.error().message);
    // After a failed Decode the contents of the record are not looked at, so callers get no
    // promise here about partly filled members.
    if (res && c.check) c.check(r);
  }
}

TEST(JSONRecordTest, ExactKeyBeatsCaseInsensitiveMatch) {
  // The capital key comes first on purpose: each value must reach the member with the exact key,
  // so 1 goes to upper and 2 to lower, and neither overwrites the other.
  auto v = ParseWhole(R"({"A":1,"a":2})");
  ASSERT_TRUE(v.has_value());
  Two t;
  ASSERT_TRUE(Decode(*v, t).has_value());
  EXPECT_EQ(t.lower, 2);
  EXPECT_EQ(t.upper, 1);
}

TEST(JSONRecordTest, NumberBeyondDoubleRangeFailsTheRead) {
  // The largest double is about 1.8e308. Numbers past it are refused while reading, before any
  // record is involved, unlike integers too large for int64, which parse and fail later in Decode.
  for (const char* in : {R"({"rate":1e400})", R"({"rate":-1e400})", "[1e309]"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(ParseWhole(in).has_value());
    EXPECT_FALSE(ParseFirst(in).has_value());
  }
}

// --- Layout ---

TEST(JSONLayoutTest, IndentedHistoryFile) {
  std::vector<Inner> list = {{"a<", 1}, {"b", 0}};
  std::string out;
  // The second argument is the number of spaces per nesting level. The text is complete in out
  // once Write returns; no closing call is needed.
  Writer w(out, 2);
  Write(w, list);
  EXPECT_EQ(out,
            "[\n"
            "  {\n"
            "    \"name\": \"a\\u003c\",\n"
            "    \"count\": 1\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"b\"\n"
            "  }\n"
            "]");

  struct Case {
    std::optional<std::vector<Inner>> v;
    const char* want;
  };
  // Empty containers and null stay on one line even when indenting.
  const Case empties[] = {{std::vector<Inner>{}, "[]"}, {std::nullopt, "null"}};
  for (const auto& c : empties) {
    SCOPED_TRACE(c.want);
    std::string o;
    Writer wi(o, 2);
    Write(wi, c.v);
    EXPECT_EQ(o, c.want);
  }
}

TEST(JSONLayoutTest, IndentedNestedContainers) {
  auto v = ParseWhole(R"({"a":[],"b":{},"c":[1,{"d":null}]})");
  ASSERT_TRUE(v.has_value());
  std::string out;
  Writer w(out, 2);
  WriteValue(w, *v);
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JSONObjectTest, KeysInByteOrder) {
  Object o;
  o.Put("zeta", 1).Put("alpha", "x").Put("Beta", true).Put("\u00e9t\u00e9", 2.5);
  // Putting an existing key again replaces its value and adds no second entry.
  o.Put("alpha", "replaced");
  o.Put("list", std::vector<int>{});
  o.Put("none", std::optional<std::vector<int>>{});
  // Keys are sorted by their bytes, not by insertion or alphabet: "Beta" (0x42) precedes "alpha"
  // (0x61), and the accented key, whose first byte is 0xC3, follows "zeta" (0x7A).
  EXPECT_EQ(o.Encode(), R"({"Beta":true,"alpha":"replaced","list":[],"none":null,"zeta":1,)"
                        "\"\u00e9t\u00e9\":2.5}");
  EXPECT_EQ(Encode(Object{}), "{}");
  EXPECT_EQ(Encode(Object().Put("running", false).Put("status", "ok")),
            R"({"running":false,"status":"ok"})");
}

// --- Parsing ---

TEST(JSONParseTest, FirstValueAndWhole) {
  struct Case {
    const char* in;
    bool first_ok;
    bool whole_ok;
    const char* first_value;  // compact re-encoding of ParseFirst's value
  };
  // ParseFirst stops after one complete value and ignores what follows, while ParseWhole allows
  // only whitespace there. Input that is empty, blank or cut short fails in both.
  const Case cases[] = {
      {R"({"a":1})", true, true, R"({"a":1})"},
      {" \n\t[1, 2] \n", true, true, "[1,2]"},
      {R"({"a":1} trailing garbage)", true, false, R"({"a":1})"},
      {R"({"a":1}{"b":2})", true, false, R"({"a":1})"},
      {"null xyz", true, false, "null"},
      {"", false, false, nullptr},
      {"   \n ", false, false, nullptr},
      {R"({"type": wan})", false, false, nullptr},
      {R"({"a":1)", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto first = ParseFirst(c.in);
    EXPECT_EQ(first.has_value(), c.first_ok);
    if (first && c.first_value) {
      EXPECT_EQ(Encode(*first), c.first_value);
    }
    EXPECT_EQ(ParseWhole(c.in).has_value(), c.whole_ok);
  }
}

TEST(JSONParseTest, ValueKeepsOrderAndNumberKinds) {
  auto v = ParseWhole(
      R"({"b":1,"a":[1.5,-2,18446744073709551615,1e-7,"x",true,null],"c":-0.0,"d":2.0})");
  ASSERT_TRUE(v.has_value());
  // Members keep their input order, unlike Object, which sorts. 18446744073709551615 is too large
  // for int64 and would be rounded as a double, so its digits show that unsigned integers have
  // their own kind. The doubles take the writer's shortest form: -0.0 becomes -0 and 2.0 becomes
  // 2.
  EXPECT_EQ(Encode(*v),
            R"({"b":1,"a":[1.5,-2,18446744073709551615,1e-7,"x",true,null],"c":-0,"d":2})");
}

TEST(JSONParseTest, NestingLimit) {
  // The limit lies somewhere between these two depths: 100 levels must be readable and 20000 must
  // give an error. The exact number is left open.
  const std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(ParseWhole(ok).has_value());
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  EXPECT_FALSE(ParseWhole(deep).has_value());
  EXPECT_FALSE(ParseFirst(std::string(20000, '{')).has_value());
}

TEST(JSONRawTest, RawIsWrittenVerbatim) {
  EXPECT_EQ(Encode(WithRaw{Raw{R"({"z":1,"a":2})"}, Raw{}}), R"({"data":{"z":1,"a":2}})");
  EXPECT_EQ(Encode(WithRaw{}), R"({"data":null})");
  auto v = ParseWhole(R"({"data":{"k":[1,"<"]}})");
  ASSERT_TRUE(v.has_value());
  WithRaw r;
  ASSERT_TRUE(Decode(*v, r).has_value());
  // Decoding into Raw stores the parsed value encoded anew, not the input bytes, which is why the
  // "<" arrives escaped.
  EXPECT_EQ(r.data.encoded, R"({"k":[1,"\u003c"]})");
}

}  // namespace
}  // namespace tarnvale::platform::json
