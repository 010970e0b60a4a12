/*
 * Pins the JSON layer byte by byte: the text it writes for numbers, strings, records and objects,
 * and what its readers accept, refuse or replace. Most tests walk a table of inputs and wanted
 * results, with SCOPED_TRACE naming the failing row. Records travel one path: a struct lists its
 * members in kJSONFields, Encode or Write turns it into text, ParseWhole turns text into a Value,
 * and Decode fills a struct from that Value. The record structs declared midway are shared by the
 * record, layout and raw tests, so changing a field or its omit flag changes the wanted text in
 * several places.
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

#include "platform/text/text.hpp"

namespace tarnvale::platform::json {
namespace {

// --- Numbers ---

TEST(JSONNumberTest, DoubleForms) {
  struct Case {
    double V;
    const char* Want;
  };
  // The rows straddle both notation edges: 1e-6 is still written as 0.000001 while 9.99e-7 takes
  // an exponent, and 999999999999999900000 is written out while 1e21 is not. Positive exponents
  // carry a plus sign, and the sign of negative zero is kept.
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
    SCOPED_TRACE(c.Want);
    std::string out;
    AppendDouble(out, c.V);
    EXPECT_EQ(out, c.Want);
    // The shortest form still reads back to the very same double.
    const double back = std::strtod(out.c_str(), nullptr);
    // Comparing bytes instead of using == matters for zero: -0.0 == 0.0 holds, so a lost minus
    // sign would go unnoticed.
    EXPECT_EQ(std::memcmp(&back, &c.V, sizeof back), 0);
  }
}

// Random bit patterns cover what the table cannot list. Three properties are checked for each
// finite value: the text reads back to the same bits, the notation follows the magnitude, and no
// superfluous zero is left behind.
TEST(JSONNumberTest, RandomDoublesReadBackAndPickTheirNotation) {
  std::uint64_t x = 0x9e3779b97f4a7c15ull;  // fixed seed: failures reproduce
  for (int i = 0; i < 200000; ++i) {
    // A xorshift step. The state must never be zero, since shifting and xoring zero gives zero
    // again and the sequence would stand still.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double v;
    std::memcpy(&v, &x, sizeof v);
    // NaN and infinity are written as null, which strtod cannot read back, so they have no place
    // in this check.
    if (!std::isfinite(v)) continue;
    if (i % 2 == 0) {  // move half of them near the notation edges
      int e = 0;
      // frexp leaves a fraction of magnitude 0.5 up to 1, and the old exponent in e is dropped. As
      // i is even here, the new exponent runs from -40 to 118, which spans both edges: 1e-6 lies
      // near 2^-20 and 1e21 near 2^70. Raw bit patterns would seldom land there.
      v = std::ldexp(std::frexp(v, &e), (i % 160) - 40);
    }
    std::string out;
    AppendDouble(out, v);
    SCOPED_TRACE(out);
    const double back = std::strtod(out.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&back, &v, sizeof back), 0);
    const double a = std::fabs(v);
    // Zero is below 1e-6 but is written as a plain 0, hence the separate test for it.
    const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    ASSERT_EQ(out.find('e') != std::string::npos, exponent);
    // A whole mantissa stands without a fraction: 1e-7, not 1.0e-7.
    ASSERT_EQ(out.find(".0e"), std::string::npos);
    // Only text with a decimal point is held to this; the closing zeros of 100000000000000000000
    // are real digits.
    if (!exponent && out.find('.') != std::string::npos) {
      ASSERT_NE(out.back(), '0');
    }
  }
}

// JSON has no text for NaN or infinity, so each becomes null. Both calls share one string, which
// also shows that AppendDouble adds to what is there. The integers must not pass through a double:
// 1715000000123456789 lies above 2^53, where a double would lose its last digits.
TEST(JSONNumberTest, NonFiniteAndIntegers) {
  std::string out;
  AppendDouble(out, std::numeric_limits<double>::quiet_NaN());
  AppendDouble(out, std::numeric_limits<double>::infinity());
  EXPECT_EQ(out, "nullnull");
  EXPECT_EQ(Encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Encode(std::int64_t{1715000000123456789}), "1715000000123456789");
  EXPECT_EQ(Encode(-42), "-42");
}

// --- Strings ---

TEST(JSONStringTest, Escapes) {
  struct Case {
    // A std::string, not a char pointer, because one row holds a NUL byte and needs its explicit
    // length of 3.
    std::string In;
    const char* Want;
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
    SCOPED_TRACE(c.Want);
    std::string out;
    AppendQuoted(out, c.In);
    EXPECT_EQ(out, c.Want);
  }
}

// The unit of replacement is the byte, not the broken sequence. In the row F0 9F 98 z, three bytes
// are replaced and z survives; in E2 E2 82 AC only the first E2 is bad, because the remaining
// three bytes form a valid character.
TEST(JSONStringTest, InvalidUTF8OneReplacementPerBadByte) {
  struct Case {
    const char* Name;
    std::string In;
    int Bad;             // \ufffd expected, each in place of one byte
    std::string Suffix;  // valid text after the bad bytes
  };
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
    SCOPED_TRACE(c.Name);
    std::string want = "\"";
    std::string clean;
    for (int i = 0; i < c.Bad; ++i) {
      want += "\\ufffd";
      clean += "\xef\xbf\xbd";
    }
    want += c.Suffix + "\"";
    clean += c.Suffix;
    std::string out;
    AppendQuoted(out, c.In);
    EXPECT_EQ(out, want);
    EXPECT_EQ(SanitizeUTF8(c.In), clean);
  }
}

// Two- and three-byte sequences take a shortcut past the full decoder; every lead byte with
// every second byte (and third bytes at the edges of the continuation range) must come out as
// the decoder's reading says: raw when well-formed, escaped for U+2028 and U+2029, one
// replacement per byte that starts no valid sequence.
TEST(JSONStringTest, MultibyteSequencesAsTheDecoderReadsThem) {
  // The slow reference: it walks the input one code point at a time through DecodeRune, so it
  // depends on that decoder for everything outside ASCII.
  const auto expected = [](std::string_view in) {
    std::string want = "\"";
    for (std::size_t i = 0; i < in.size();) {
      if (static_cast<unsigned char>(in[i]) < 0x80) {
        // ASCII as the escape table above pins it.
        std::string one;
        AppendQuoted(one, in.substr(i, 1));
        // Strips the quotes AppendQuoted put around the single character.
        want += one.substr(1, one.size() - 2);
        ++i;
        continue;
      }
      const auto rune = platform::text::DecodeRune(in, i);
      if (!rune) {
        want += "\\ufffd";
        // Moves one byte only, so the next byte gets its own chance to start a valid sequence.
        ++i;
        continue;
      }
      if (rune->first == 0x2028 || rune->first == 0x2029) {
        want += rune->first == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        // The second part of the decoder's result is the sequence length in bytes; the first is
        // the code point.
        want += in.substr(i, rune->second);
      }
      i += rune->second;
    }
    return want + "\"";
  };
  // 0x80 and 0xbf bound the continuation range, with 0x7f and 0xc0 just outside it. 0xa8 and 0xa9
  // are needed to complete E2 80 A8 and E2 80 A9, the two separators that must be escaped.
  const unsigned char thirds[] = {0x00, 0x41, 0x7f, 0x80, 0x9f, 0xa0, 0xa8, 0xa9, 0xbf, 0xc0, 0xff};
  int mismatches = 0;
  for (int b0 = 0x80; b0 <= 0xff; ++b0) {
    for (int b1 = 0; b1 <= 0xff; ++b1) {
      for (unsigned char b2 : thirds) {
        for (std::size_t len : {std::size_t{2}, std::size_t{3}}) {
          const char seq[] = {static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2)};
          // The letters on either side show that a bad sequence swallows no neighbour. With length
          // 2, the z stands where a three-byte lead expects its last byte.
          const std::string in = "a" + std::string(seq, len) + "z";
          std::string out;
          AppendQuoted(out, in);
          // The counter rises on each mismatch, but only the first five are printed: the loops try
          // 128 * 256 * 11 * 2 = 720896 inputs, and one broken rule could flood the log.
          if (out != expected(in) && ++mismatches <= 5) {
            ADD_FAILURE() << std::hex << b0 << " " << b1 << " " << int{b2} << " (" << len
                          << " bytes): " << out;
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(JSONStringTest, InvalidUTF8InInputReadsAsReplacement) {
  // The stray FF byte does not fail the parse; it is replaced while the string is read.
  auto v = ParseWhole("{\"type\":\"a\xffz\"}");
  ASSERT_TRUE(v.has_value()) << v.error().Message;
  EXPECT_EQ((*v)["type"].get<std::string>(), "a\xef\xbf\xbdz");
  // Once read, it is a real U+FFFD, which is ordinary text for the writer.
  EXPECT_EQ(Encode(*v), "{\"type\":\"a\xef\xbf\xbdz\"}");
}

// --- Records ---

struct L {
  std::optional<std::vector<int>> List;
  // With kOmitEmpty, the key disappears both for nullopt and for a list that is present but empty.
  static constexpr auto kJSONFields = std::tuple{F("list", &L::List, kOmitEmpty)};
};

// Two names that differ only in case, so a key can match one field exactly and the other loosely.
struct Two {
  int Lower = 0;
  int Upper = 0;
  static constexpr auto kJSONFields = std::tuple{F("a", &Two::Lower), F("A", &Two::Upper)};
};

// The same type with and without kOmitEmpty: an unset Raw is written as null in Data and left out
// in Opt.
struct WithRaw {
  Raw Data;
  Raw Opt;
  static constexpr auto kJSONFields =
      std::tuple{F("data", &WithRaw::Data), F("opt", &WithRaw::Opt, kOmitEmpty)};
};

struct Inner {
  std::string Name;
  // Zero is both the initial value and the omitted one. They must agree, or a record written
  // without count would not read back equal.
  int Count = 0;
  bool operator==(const Inner&) const = default;
  static constexpr auto kJSONFields =
      std::tuple{F("name", &Inner::Name), F("count", &Inner::Count, kOmitEmpty)};
};

// One field for each kind of value the reader and writer handle, some with kOmitEmpty and some
// without. Output follows the order of kJSONFields, so reordering its entries changes the expected
// strings.
struct Rec {
  std::int64_t ID = 0;
  std::string Type;
  std::string Line;
  double Rate = 0;
  bool Ok = false;
  int Small = 0;
  std::string Kind;
  std::optional<std::string> Note;
  // The qualified name is needed because a member further down is itself called Inner and takes
  // over that name inside the class.
  std::vector<json::Inner> Items;
  std::optional<std::vector<int>> Maybe;
  json::Inner Inner;
  std::optional<json::Inner> Extra;
  bool operator==(const Rec&) const = default;
  static constexpr auto kJSONFields = std::tuple{
      F("id", &Rec::ID),
      F("type", &Rec::Type),
      F("line", &Rec::Line, kOmitEmpty),
      F("rate", &Rec::Rate),
      F("ok", &Rec::Ok, kOmitEmpty),
      F("small", &Rec::Small, kOmitEmpty),
      F("kind", &Rec::Kind, kOmitEmpty),
      F("note", &Rec::Note),
      F("items", &Rec::Items),
      F("maybe", &Rec::Maybe),
      F("inner", &Rec::Inner),
      F("extra", &Rec::Extra, kOmitEmpty),
  };
};

TEST(JSONRecordTest, EncodeOrderAndOmitEmpty) {
  // Fields without kOmitEmpty appear even when unset: an empty vector gives [], while an empty
  // optional gives null. Of the nested record only name remains, since its count is 0.
  Rec empty;
  EXPECT_EQ(Encode(empty), R"({"id":0,"type":"","rate":0,"note":null,"items":[],"maybe":null,)"
                           R"("inner":{"name":""}})");

  Rec full;
  full.ID = 1715000000123456789;
  full.Type = "<wan>";
  full.Line = "eth0";
  full.Rate = 94.5;
  full.Ok = true;
  full.Small = -3;
  full.Kind = "k";
  // Present but empty is not the same as absent: this gives "note":"" where nullopt gave null. The
  // empty Maybe list likewise gives [].
  full.Note = "";
  full.Items = {{"a", 1}, {"b", 0}};
  full.Maybe = std::vector<int>{};
  full.Inner = {"in", 2};
  full.Extra = Inner{"x", 0};
  EXPECT_EQ(Encode(full),
            R"({"id":1715000000123456789,"type":"\u003cwan\u003e","line":"eth0","rate":94.5,)"
            R"("ok":true,"small":-3,"kind":"k","note":"","items":[{"name":"a","count":1},)"
            R"({"name":"b"}],"maybe":[],"inner":{"name":"in","count":2},"extra":{"name":"x"}})");

  // Round trip through the reader gives the same record back.
  auto parsed = ParseWhole(Encode(full));
  ASSERT_TRUE(parsed.has_value());
  Rec back;
  ASSERT_TRUE(Decode(*parsed, back).has_value());
  // Equality holds although zero counts were never written: back starts from default values, and
  // the missing keys leave them alone.
  EXPECT_EQ(back, full);
}

// Field names are written unescaped only when they need no escaping.
struct OddKeys {
  int A = 1;
  int B = 2;
  int C = 3;
  static constexpr auto kJSONFields =
      std::tuple{F("plain_key", &OddKeys::A), F("a<b&\"c", &OddKeys::B), F("值", &OddKeys::C)};
};

TEST(JSONRecordTest, FieldNamesEscapedWhereNeeded) {
  EXPECT_EQ(Encode(OddKeys{}), R"({"plain_key":1,"a\u003cb\u0026\"c":2,"值":3})");
  std::string indented;
  // The second argument is the number of spaces per level. The indented form is checked
  // separately, since the names must come out with the same escapes there.
  Writer w(indented, 1);
  Write(w, OddKeys{});
  EXPECT_EQ(indented, "{\n \"plain_key\": 1,\n \"a\\u003cb\\u0026\\\"c\": 2,\n \"值\": 3\n}");
}

TEST(JSONRecordTest, OmitEmptyOfOptionalList) {
  EXPECT_EQ(Encode(L{}), "{}");
  EXPECT_EQ(Encode(L{std::vector<int>{}}), "{}");
  EXPECT_EQ(Encode(L{std::vector<int>{7}}), R"({"list":[7]})");
}

TEST(JSONRecordTest, DecodeCases) {
  struct Case {
    const char* In;
    bool Ok;
    // Lambdas without captures convert to this plain function pointer. Rows expected to fail carry
    // nullptr.
    void (*Check)(const Rec&);
  };
  // Integer fields take integer text only, so 1.0 and 1e3 fail although their values are whole,
  // and one step past either end of the 64-bit or int range fails instead of wrapping. A double
  // field accepts integers. Keys match without regard to case, which includes the Kelvin sign
  // U+212A standing for k, unknown keys are skipped, and the last of two equal keys wins.
  const Case cases[] = {
      {R"({"ID":7,"TYPE":"lan"})", true,
       [](const Rec& r) {
         EXPECT_EQ(r.ID, 7);
         EXPECT_EQ(r.Type, "lan");
       }},
      {R"({"id":1715000000123456789})", true,
       [](const Rec& r) { EXPECT_EQ(r.ID, 1715000000123456789); }},
      {R"({"id":9223372036854775807})", true,
       [](const Rec& r) { EXPECT_EQ(r.ID, std::numeric_limits<std::int64_t>::max()); }},
      {R"({"id":-9223372036854775808})", true,
       [](const Rec& r) { EXPECT_EQ(r.ID, std::numeric_limits<std::int64_t>::min()); }},
      {R"({"id":-0})", true, [](const Rec& r) { EXPECT_EQ(r.ID, 0); }},
      {R"({"id":9223372036854775808})", false, nullptr},
      {R"({"id":99999999999999999999})", false, nullptr},
      {R"({"id":-9223372036854775809})", false, nullptr},
      {R"({"id":1.0})", false, nullptr},
      {R"({"id":1e3})", false, nullptr},
      {R"({"id":"5"})", false, nullptr},
      {R"({"small":2147483647})", true, [](const Rec& r) { EXPECT_EQ(r.Small, 2147483647); }},
      {R"({"small":-2147483648})", true, [](const Rec& r) { EXPECT_EQ(r.Small, -2147483648); }},
      {R"({"small":2147483648})", false, nullptr},
      {R"({"small":0.5})", false, nullptr},
      {R"({"rate":1})", true, [](const Rec& r) { EXPECT_EQ(r.Rate, 1.0); }},
      {R"({"rate":1e3})", true, [](const Rec& r) { EXPECT_EQ(r.Rate, 1000.0); }},
      {R"({"rate":18446744073709551615})", true,
       [](const Rec& r) { EXPECT_EQ(r.Rate, 18446744073709551615.0); }},
      {R"({"rate":-1.5e-7})", true, [](const Rec& r) { EXPECT_EQ(r.Rate, -1.5e-7); }},
      {R"({"rate":"1"})", false, nullptr},
      {R"({"ok":true})", true, [](const Rec& r) { EXPECT_TRUE(r.Ok); }},
      {R"({"ok":1})", false, nullptr},
      {R"({"type":5})", false, nullptr},
      {R"({"type":null,"line":null,"id":null})", true,
       [](const Rec& r) {  // the preset values below survive
         EXPECT_EQ(r.Type, "preset");
         EXPECT_EQ(r.ID, 99);
       }},
      {R"({"unknown":[1,{"x":null}],"extra_key":"y","type":"x"})", true,
       [](const Rec& r) { EXPECT_EQ(r.Type, "x"); }},
      {R"({"type":"a","type":"b"})", true, [](const Rec& r) { EXPECT_EQ(r.Type, "b"); }},
      {R"({"Kind":"x"})", true, [](const Rec& r) { EXPECT_EQ(r.Kind, "x"); }},
      {R"({"\u212aIND":"kelvin"})", true, [](const Rec& r) { EXPECT_EQ(r.Kind, "kelvin"); }},
      {R"({"note":"n"})", true, [](const Rec& r) { EXPECT_EQ(r.Note, "n"); }},
      {R"({"note":null})", true, [](const Rec& r) { EXPECT_FALSE(r.Note.has_value()); }},
      {R"({"items":[null,{"NAME":"a","count":3}]})", true,
       [](const Rec& r) {
         // A null element still takes its place in the list, as a default Inner; it is not
         // dropped.
         ASSERT_EQ(r.Items.size(), 2u);
         EXPECT_EQ(r.Items[0], Inner{});
         EXPECT_EQ(r.Items[1], (Inner{"a", 3}));
       }},
      {R"({"items":{}})", false, nullptr},
      {R"({"items":[{"count":"1"}]})", false, nullptr},
      {R"({"maybe":[]})", true,
       [](const Rec& r) {
         ASSERT_TRUE(r.Maybe.has_value());
         EXPECT_TRUE(r.Maybe->empty());
       }},
      {R"({"inner":{"name":"n"},"extra":{}})", true,
       [](const Rec& r) {
         EXPECT_EQ(r.Inner.Name, "n");
         EXPECT_EQ(r.Extra, Inner{});
       }},
      {R"({"inner":[]})", false, nullptr},
      {"null", true, [](const Rec& r) { EXPECT_EQ(r.ID, 99); }},
      {"[1,2]", false, nullptr},
      {R"("text")", false, nullptr},
      {"42", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    auto v = ParseWhole(c.In);
    // Each row is well-formed JSON, so a row marked as failing must fail in Decode and not in the
    // parser.
    ASSERT_TRUE(v.has_value()) << v.error().Message;
    Rec r;
    // Values no default would give, so a field left alone by null or by a missing key can be told
    // from one that was reset.
    r.Type = "preset";
    r.ID = 99;
    auto res = Decode(*v, r);
    EXPECT_EQ(res.has_value(), c.Ok) << (res ? "" : res.error().Message);
    // Only successful reads are inspected; what a failed Decode leaves in the record is not pinned
    // here.
    if (res && c.Check) c.Check(r);
  }
}

// If the loose match simply took the first listed field, "A":1 would land in Lower, then be
// overwritten by "a":2, and Upper would stay 0.
TEST(JSONRecordTest, ExactKeyBeatsCaseInsensitiveMatch) {
  auto v = ParseWhole(R"({"A":1,"a":2})");
  ASSERT_TRUE(v.has_value());
  Two t;
  ASSERT_TRUE(Decode(*v, t).has_value());
  EXPECT_EQ(t.Lower, 2);
  EXPECT_EQ(t.Upper, 1);
}

// The range is enforced while parsing, before any field type is known, so both readers refuse the
// text and Decode never sees an infinity.
TEST(JSONRecordTest, NumberBeyondDoubleRangeFailsTheRead) {
  for (const char* in : {R"({"rate":1e400})", R"({"rate":-1e400})", "[1e309]"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(ParseWhole(in).has_value());
    EXPECT_FALSE(ParseFirst(in).has_value());
  }
}

// --- Layout ---

TEST(JSONLayoutTest, IndentedHistoryFile) {
  // The second element has a count of 0, which shows that an omitted last field leaves no comma or
  // blank line behind.
  std::vector<Inner> list = {{"a<", 1}, {"b", 0}};
  std::string out;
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
    std::optional<std::vector<Inner>> V;
    const char* Want;
  };
  // An empty list stays on one line even when indenting, and a missing one is null.
  const Case empties[] = {{std::vector<Inner>{}, "[]"}, {std::nullopt, "null"}};
  for (const auto& c : empties) {
    SCOPED_TRACE(c.Want);
    std::string o;
    Writer wi(o, 2);
    Write(wi, c.V);
    EXPECT_EQ(o, c.Want);
  }
}

TEST(JSONLayoutTest, IndentedNestedContainers) {
  auto v = ParseWhole(R"({"a":[],"b":{},"c":[1,{"d":null}]})");
  ASSERT_TRUE(v.has_value());
  std::string out;
  Writer w(out, 2);
  // Writes a parsed tree instead of a typed record; empty containers stay closed on one line at
  // inner levels too.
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

// Unlike records and parsed values, an Object sorts its keys by byte: B (0x42) comes before a
// (0x61), and the accented key comes last because its first byte is 0xc3.
TEST(JSONObjectTest, KeysInByteOrder) {
  Object o;
  o.Put("zeta", 1).Put("alpha", "x").Put("Beta", true).Put("\u00e9t\u00e9", 2.5);
  // A second Put under the same key replaces the value instead of adding a duplicate.
  o.Put("alpha", "replaced");
  o.Put("list", std::vector<int>{});
  o.Put("none", std::optional<std::vector<int>>{});
  EXPECT_EQ(o.Encode(), R"({"Beta":true,"alpha":"replaced","list":[],"none":null,"zeta":1,)"
                        "\"\u00e9t\u00e9\":2.5}");
  EXPECT_EQ(Encode(Object{}), "{}");
  EXPECT_EQ(Encode(Object().Put("running", false).Put("status", "ok")),
            R"({"running":false,"status":"ok"})");
}

// --- Parsing ---

TEST(JSONParseTest, FirstValueAndWhole) {
  // ParseFirst stops after one complete value and ignores what follows, whereas ParseWhole allows
  // only whitespace there. Rows where ParseFirst fails have no FirstValue.
  struct Case {
    const char* In;
    bool FirstOk;
    bool WholeOk;
    const char* FirstValue;  // compact re-encoding of ParseFirst's value
  };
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
    SCOPED_TRACE(c.In);
    auto first = ParseFirst(c.In);
    EXPECT_EQ(first.has_value(), c.FirstOk);
    if (first && c.FirstValue) {
      EXPECT_EQ(Encode(*first), c.FirstValue);
    }
    EXPECT_EQ(ParseWhole(c.In).has_value(), c.WholeOk);
  }
}

TEST(JSONParseTest, ValueKeepsOrderAndNumberKinds) {
  // Keys stay in input order, b before a. The largest 64-bit unsigned number survives as an
  // integer, while 2.0 is held as a double and comes out in its shortest form, 2.
  auto v = ParseWhole(
      R"({"b":1,"a":[1.5,-2,18446744073709551615,1e-7,"x",true,null],"c":-0.0,"d":2.0})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Encode(*v),
            R"({"b":1,"a":[1.5,-2,18446744073709551615,1e-7,"x",true,null],"c":-0,"d":2})");
}

TEST(JSONParseTest, NestingLimit) {
  // The two depths only bracket the limit: 100 levels must work and 20000 must not. The exact
  // figure in between is left open.
  const std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(ParseWhole(ok).has_value());
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  EXPECT_FALSE(ParseWhole(deep).has_value());
  EXPECT_FALSE(ParseFirst(std::string(20000, '{')).has_value());
}

// Element by element, the same values as the whole parse: the elements of a top-level array in
// order (put back together they are ParseWhole's array), anything else as ParseWhole returns it,
// and the same failures (the elements read before a fault have gone out by then).
TEST(JSONParseTest, EachElementAgreesWithTheWholeParse) {
  const std::string deep_element = "[" + std::string(10000, '[') + std::string(10000, ']') + "]";
  const std::string bad_utf8 = "[\"a\xff\", {\"k\":\"\xc3\"}]";
  const std::string cases[] = {
      "[]",
      " [ 1 , \"two\" , null , true , 2.5 , -3 , 18446744073709551615 ] ",
      R"([{"id":1,"a":[1,[2,{"b":[]}]]},{},[],[[]],{"z":{"y":{}}}])",
      R"([{"id":1},{"id":2}] trailing)",
      R"([{"id":1},{"id":2)",
      R"([{"id":1},{"id":2},])",
      R"([1e999])",
      R"({"records":[1,2]})",
      "null",
      "\"text\"",
      "12",
      "",
      "[" + std::string(500, '[') + std::string(500, ']') + "]",
      deep_element,
      bad_utf8,
  };
  for (const auto& in : cases) {
    // Some inputs run to thousands of brackets, so the trace shows only their start.
    SCOPED_TRACE(in.substr(0, 80));
    auto whole = ParseWhole(in);
    std::vector<std::string> seen;
    auto each = ParseWholeEach(in, [&](Value& v) {
      // Encoded at once, so the comparison rests on text of its own and not on the Value passed to
      // the callback.
      seen.push_back(Encode(v));
      return true;
    });
    ASSERT_EQ(each.has_value(), whole.has_value());
    // For a faulty input only the shared failure is compared; seen may already hold the leading
    // elements.
    if (!whole) continue;
    if (whole->is_array()) {
      // The elements went to the callback, so the result for an array is just an empty one.
      EXPECT_EQ(Encode(*each), "[]");
      std::string joined = "[";
      // A length above 1 means something follows the opening bracket, so a comma is due: "["
      // becomes "[1", then "[1,2".
      for (const auto& e : seen) joined += (joined.size() > 1 ? "," : "") + e;
      EXPECT_EQ(joined + "]", Encode(*whole));
    } else {
      // Only a top-level array is split up: the list inside {"records":[1,2]} arrives as part of
      // the returned value.
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(Encode(*each), Encode(*whole));
    }
  }
}

TEST(JSONParseTest, EachElementStopsWhenRefused) {
  int calls = 0;
  // The comma operator counts the call before judging it: 1 < 2 continues, 2 < 2 refuses. A
  // refusal turns the whole read into a failure although the text is valid, and elements 3 and 4
  // are never offered.
  auto r = ParseWholeEach("[1,2,3,4]", [&](Value& v) { return ++calls, v.get<int>() < 2; });
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(calls, 2);
}

TEST(JSONRawTest, RawIsWrittenVerbatim) {
  // Key z stays ahead of a, as given: the text is neither parsed nor sorted on its way out.
  EXPECT_EQ(Encode(WithRaw{Raw{R"({"z":1,"a":2})"}, Raw{}}), R"({"data":{"z":1,"a":2}})");
  EXPECT_EQ(Encode(WithRaw{}), R"({"data":null})");
  auto v = ParseWhole(R"({"data":{"k":[1,"<"]}})");
  ASSERT_TRUE(v.has_value());
  WithRaw r;
  ASSERT_TRUE(Decode(*v, r).has_value());
  EXPECT_EQ(r.Data.Encoded, R"({"k":[1,"\u003c"]})");
}

}  // namespace
}  // namespace tarnvale::platform::json
