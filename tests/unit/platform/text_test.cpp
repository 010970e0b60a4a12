/*
 * Runs the text helpers over tables of byte strings and compares each result with a fixed answer.
 * The table loops label every row with SCOPED_TRACE, so a failure shows which input broke. Many of
 * those labels are built with Quote, which is itself tested here, so a fault in Quote can also
 * garble the labels of other failures. Bytes outside ASCII are written as hex escapes, and rows
 * with a NUL inside carry the sv suffix, because a string_view made from a plain literal would end
 * at the first NUL.
 */
#include "platform/text/text.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnvale::platform::text {
namespace {

using namespace std::string_view_literals;

// Checks the code point and the number of bytes used at the edges of each sequence length. For
// example, c3 a9 carries the payload bits 0x03 and 0x29, and 0x03 * 64 + 0x29 is 0xE9, read from
// two bytes.
TEST(DecodeRuneTest, WellFormedSequences) {
  struct Case {
    std::string_view S;
    std::size_t I;
    char32_t Cp;
    // Bytes consumed, which is how far a caller must advance to reach the next character.
    std::size_t Len;
  };
  const Case cases[] = {
      {"a", 0, U'a', 1},
      {"\0"sv, 0, 0, 1},
      {"\x7f", 0, 0x7F, 1},
      {"\xc2\x80", 0, 0x80, 2},  // the smallest two-byte form
      {"\xc3\xa9", 0, 0xE9, 2},
      {"\xdf\xbf", 0, 0x7FF, 2},
      {"\xe0\xa0\x80", 0, 0x800, 3},  // the smallest three-byte form
      {"\xe2\x82\xac", 0, 0x20AC, 3},
      {"\xed\x9f\xbf", 0, 0xD7FF, 3},  // just below the surrogates
      {"\xee\x80\x80", 0, 0xE000, 3},  // just above them
      {"\xef\xbf\xbf", 0, 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0, 0x10000, 4},  // the smallest four-byte form
      {"\xf0\x9f\x98\x80", 0, 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0, 0x10FFFF, 4},  // the last code point
      {"a\xc3\xa9z", 1, 0xE9, 2},            // decoding starts at i
      {"\xc3\xa9z", 2, U'z', 1},
      {"\xe4\xb8\xad\xe6\x96\x87", 3, 0x6587, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.S) + " at " + std::to_string(c.I));
    auto r = DecodeRune(c.S, c.I);
    // A failed assertion leaves the test here, so the lines below can dereference r.
    ASSERT_TRUE(r.has_value());
    // Compared as plain integers, so that a mismatch prints as numbers.
    EXPECT_EQ(static_cast<std::uint32_t>(r->first), static_cast<std::uint32_t>(c.Cp));
    EXPECT_EQ(r->second, c.Len);
  }
}

// Malformed input must give nullopt, not a replacement character or a shorter match. The overlong
// rows hold values that fit a shorter form: e0 9f bf would decode to 0x7FF, which two bytes can
// hold. The row f4 90 80 80 would give 0x110000, one past the last code point. The cut rows check
// that a lead byte near the end does not make the decoder read beyond the view.
TEST(DecodeRuneTest, IllFormedSequences) {
  struct Case {
    const char* Name;
    std::string_view S;
    std::size_t I;
  };
  const Case cases[] = {
      {"lone continuation byte", "\x80", 0},
      {"inside a sequence", "\xc3\xa9", 1},
      {"0xfe", "\xfe", 0},
      {"0xff", "\xff", 0},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", 0},
      {"two-byte overlong (0xc0)", "\xc0\x80", 0},
      {"two-byte overlong (0xc1)", "\xc1\xbf", 0},
      {"three-byte overlong", "\xe0\x9f\xbf", 0},
      {"four-byte overlong", "\xf0\x8f\xbf\xbf", 0},
      {"first surrogate", "\xed\xa0\x80", 0},
      {"last surrogate", "\xed\xbf\xbf", 0},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"lead 0xf5", "\xf5\x80\x80\x80", 0},
      {"cut two-byte", "\xc3", 0},
      {"cut three-byte", "\xe2\x82", 0},
      {"cut four-byte", "\xf0\x9f\x98", 0},
      {"cut at the end of the text", "ab\xe2\x82", 2},
      {"ASCII where a continuation belongs", "\xc3\x41", 0},
      {"a new lead where a continuation belongs", "\xe2\xc3\xa9", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(DecodeRune(c.S, c.I), std::nullopt);
  }
}

// Trimming works on whole characters at both ends, not on single bytes. At the back this means
// finding where the last character starts: in the row with x and four 0x80 bytes only the final
// space goes, since those bytes form no character and must stay. Text made up only of white space
// becomes empty, and a NUL counts as text, so it shields the space behind it.
TEST(TrimSpaceTest, Cases) {
  struct Case {
    std::string_view In;
    std::string_view Want;
  };
  const Case cases[] = {
      {"", ""},
      {"x", "x"},
      {"   ", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"a \xc2\xa0 b", "a \xc2\xa0 b"},                            // inner space stays
      {"\xc2\xa0x\xc2\xa0", "x"},                                  // no-break space
      {"\xc2\x85x", "x"},                                          // next line
      {"\xe3\x80\x80\xe5\x85\xa8\xe3\x80\x80", "\xe5\x85\xa8"},    // ideographic space
      {"\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\xa8\xe2\x80\xa9", "x"},  // U+2000, U+200A, U+2028/9
      {"\xe1\x9a\x80x\xe2\x80\xaf\xe2\x81\x9f", "x"},              // U+1680, U+202F, U+205F
      {" \xc2\xa0 \xe3\x80\x80 ", ""},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // the zero-width space is no white space
      {"\x1cx\x1f", "\x1cx\x1f"},          // nor are the ASCII separators
      {"\xa0x\xa0", "\xa0x\xa0"},          // a lone 0xa0 byte is no character
      {" x \xc2", "x \xc2"},               // a cut sequence at the end stops the trim
      {"x\x80\x80\x80\x80 ", "x\x80\x80\x80\x80"},
      {"\xe4\xb8\xad ", "\xe4\xb8\xad"},
      {"\0 x"sv, "\0 x"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.In));
    EXPECT_EQ(TrimSpace(c.In), c.Want);
  }
}

TEST(TrimSpaceTest, ReturnsAViewIntoItsArgument) {
  // The string must outlive the view taken from it on the next line.
  std::string s = " \xc2\xa0value\t";
  std::string_view got = TrimSpace(s);
  EXPECT_EQ(got, "value");
  // The offset is one byte for the space plus two for the no-break space. Equal pointers show that
  // nothing was copied.
  EXPECT_EQ(got.data(), s.data() + 3);
}

// Only the bytes A to Z change. Setting bit 0x20 over too wide a range would turn '@' into '`' and
// '[' into '{', which the third of the mixed rows catches. The two bytes of a capital e with acute
// stay as they are, and a NUL does not end the conversion.
TEST(AsciiLowerTest, Cases) {
  struct Case {
    std::string_view In;
    std::string_view Want;
  };
  const Case cases[] = {
      {"", ""},
      {"ABC xyz 123", "abc xyz 123"},
      {"AZ", "az"},
      {"@[`{", "@[`{"},                            // the neighbours of both letter ranges
      {"\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89"},  // other bytes unchanged
      {"Content-TYPE", "content-type"},
      {"A\0B"sv, "a\0b"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.In));
    EXPECT_EQ(AsciiLower(c.In), c.Want);
  }
}

TEST(QuoteTest, Cases) {
  struct Case {
    std::string_view In;
    // Mostly raw literals, in which \x00 stands for four visible characters and not for a NUL
    // byte.
    std::string_view Want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"it's", R"("it's")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\0"sv, R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"a b", R"("a b")"},
      // Printable text outside ASCII stays as it is.
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xc2\xa1", "\"\xc2\xa1\""},
      {"\xe2\x80\x8b", "\"\xe2\x80\x8b\""},
      // C1 controls, the soft hyphen and white space other than the space are escaped.
      {"\xc2\x80", R"("\u0080")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\x9f", R"("\u009f")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe1\x9a\x80", R"("\u1680")"},
      {"\xe2\x80\x80", R"("\u2000")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      // Each byte of invalid UTF-8 on its own.
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"ok\xe2\x82!", R"("ok\xe2\x82!")"},
  };
  for (const auto& c : cases) {
    // Labelled with the expected text, so the label does not depend on the function under test.
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(Quote(c.In), c.Want);
  }
}

// Covers the overload for a single char. The byte 0xc3 is negative where char is signed, and it
// must come back unchanged just like the digits and the NUL.
TEST(AsciiLowerTest, OneByte) {
  struct Case {
    char In;
    char Want;
  };
  const Case cases[] = {{'A', 'a'}, {'Z', 'z'}, {'a', 'a'},       {'@', '@'},
                        {'[', '['}, {'0', '0'}, {'\xc3', '\xc3'}, {'\0', '\0'}};
  for (const auto& c : cases) {
    // A string of length one is built explicitly, so that the NUL row gets a visible label too.
    SCOPED_TRACE(Quote(std::string(1, c.In)));
    EXPECT_EQ(AsciiLower(c.In), c.Want);
  }
}

// Equality needs equal lengths and equal bytes after folding A to Z. The '@' and '[' rows differ
// from their partners by 0x20, exactly as 'A' differs from 'a', so a comparison that merely
// ignores that bit would fail here.
TEST(AsciiEqualsIgnoreCaseTest, Cases) {
  struct Case {
    std::string_view A;
    std::string_view B;
    bool Want;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"EXPECT", "expect", true},
      {"100-Continue", "100-continue", true},
      {"Cookie", "Cookie2", false},  // lengths differ
      {"@", "`", false},             // the neighbours of the letter ranges
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},  // only ASCII letters fold
      {"gzip", "gzip ", false},
      {"a\0b"sv, "A\0B"sv, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.A) + " vs " + Quote(c.B));
    EXPECT_EQ(AsciiEqualsIgnoreCase(c.A, c.B), c.Want);
    // The arguments are swapped because the answer must not depend on their order.
    EXPECT_EQ(AsciiEqualsIgnoreCase(c.B, c.A), c.Want);
  }
}

// Pieces are cut at commas, trimmed, and dropped when nothing is left. So an empty input gives an
// empty list rather than one empty item, and the row with a space, a tab and a space between its
// commas gives none either. Colons and inner blanks do not separate items.
TEST(SplitCommaListTest, Cases) {
  using Items = std::vector<std::string_view>;
  struct Case {
    std::string_view In;
    Items Want;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {" a , b ", {"a", "b"}},
      {"a,", {"a"}},  // a trailing comma adds nothing
      {",a", {"a"}},
      {"a,,b", {"a", "b"}},  // empty items are left out
      {",", {}},
      {" , \t, ", {}},
      {"\xc2\xa0wan1\xe3\x80\x80,wan2", {"wan1", "wan2"}},  // Unicode white space trimmed
      {"a b,c", {"a b", "c"}},                              // inner blanks kept
      {"wan1:0x10:5G,wan2", {"wan1:0x10:5G", "wan2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.In));
    EXPECT_EQ(SplitCommaList(c.In), c.Want);
  }
}

// The brackets around an IPv6 address are removed and the rest of the host, including a zone after
// '%', is kept. An empty host or port is accepted, and the port is returned as text without a
// check that it is a number, as the http row shows.
TEST(SplitHostPortTest, Splits) {
  struct Case {
    std::string_view In;
    std::string_view Host;
    std::string_view Port;
  };
  const Case cases[] = {
      {"192.168.1.20:5555", "192.168.1.20", "5555"},
      {"localhost:http", "localhost", "http"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%eth0]:8765", "fe80::1%eth0", "8765"},
      {"[::ffff:10.0.0.1]:1", "::ffff:10.0.0.1", "1"},
      {":8765", "", "8765"},  // any host
      {"host:", "host", ""},  // any port
      {":", "", ""},
      {"[]:80", "", "80"},
      {"[::1]:", "::1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.In));
    auto got = SplitHostPort(c.In);
    // The streamed message is evaluated only when the assertion fails, which is when got does hold
    // an error.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->Host, c.Host);
    EXPECT_EQ(got->Port, c.Port);
  }
}

// The exact message matters, since it separates faults that look alike. An IPv6 address without
// brackets has too many colons, because its last group cannot be told from a port. In [::1]x:80 a
// colon is present but does not directly follow the bracket, so the port counts as missing.
TEST(SplitHostPortTest, Faults) {
  struct Case {
    std::string_view In;
    std::string_view Want;
  };
  const Case cases[] = {
      {"", "missing port in address"},
      {"8765", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[::1]x:80", "missing port in address"},
      {"::1:8765", "too many colons in address"},
      {"a:b:80", "too many colons in address"},
      {"[::1]:80:90", "too many colons in address"},
      {"[::1:80", "missing ']' in address"},
      {"a[b:80", "unexpected '[' in address"},
      {"[a[b]:80", "unexpected '[' in address"},
      {"a]:80", "unexpected ']' in address"},
      {"[a]:80]", "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.In));
    auto got = SplitHostPort(c.In);
    ASSERT_FALSE(got.has_value()) << got->Host << " / " << got->Port;
    EXPECT_EQ(got.error(), c.Want);
  }
}

// The readers of int64 side by side (nullopt: no number): ParseInt's default, whole text;
// LeadingInt; a prefix without '+' (option words such as "timeout:3"); the whole text after
// white space (command-line values).
constexpr IntRules kPrefixNoPlus{.Plus = false, .TrailingText = true};
// Plus keeps its default, so " +8" reads as 8, while "5 " is rejected because text after the
// digits is not allowed.
constexpr IntRules kSpacedWhole{.LeadingSpace = true};

// One input with the answers of four readers, in the order the loop calls them. For " 5" they are
// nullopt, 5, nullopt and 5, because only the second and the fourth skip leading white space.
struct IntCase {
  std::string_view In;
  std::optional<std::int64_t> Whole;
  std::optional<std::int64_t> Leading;
  std::optional<std::int64_t> PrefixNoPlus;
  std::optional<std::int64_t> SpacedWhole;
};

// A number out of range gives nullopt even where a prefix is allowed: the reader does not stop at
// the last digit that still fits. INT64_MIN must be accepted although its magnitude exceeds
// INT64_MAX, so building the positive value first and negating it would overflow.
TEST(IntegerTest, SignedInt64) {
  constexpr auto kNone = std::nullopt;
  // The no-break space row is split into two literals because a 5 directly after \xa0 would be
  // taken as part of the hex escape.
  const IntCase cases[] = {
      {"0", 0, 0, 0, 0},
      {"42", 42, 42, 42, 42},
      {"+42", 42, 42, kNone, 42},
      {"-42", -42, -42, -42, -42},
      {"-0", 0, 0, 0, 0},
      {"007", 7, 7, 7, 7},
      {"9223372036854775807", INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN},
      {"9223372036854775808", kNone, kNone, kNone, kNone},  // out of range: no number
      {"-9223372036854775809", kNone, kNone, kNone, kNone},
      {"99999999999999999999999", kNone, kNone, kNone, kNone},
      {"99999999999999999999999x", kNone, kNone, kNone, kNone},
      {"", kNone, kNone, kNone, kNone},
      {"+", kNone, kNone, kNone, kNone},
      {"-", kNone, kNone, kNone, kNone},
      {"+-5", kNone, kNone, kNone, kNone},
      {"--5", kNone, kNone, kNone, kNone},
      {"-+5", kNone, kNone, kNone, kNone},
      {"12abc", kNone, 12, 12, kNone},  // a prefix ends at the first other byte
      {"3.9", kNone, 3, 3, kNone},
      {"5 ", kNone, 5, 5, kNone},
      {" 5", kNone, 5, kNone, 5},  // ASCII white space before it
      {"\t\n\v\f\r-8", kNone, -8, kNone, -8},
      {" +8", kNone, 8, kNone, 8},
      {"  ", kNone, kNone, kNone, kNone},
      {"- 5", kNone, kNone, kNone, kNone},
      {"\xc2\xa0"
       "5",
       kNone, kNone, kNone, kNone},              // no Unicode space
      {"\xd9\xa5", kNone, kNone, kNone, kNone},  // no other digits than ASCII
      {"0x10", kNone, 0, 0, kNone},              // base 10 only
      {"1_000", kNone, 1, 1, kNone},
      {"5\0"sv, kNone, 5, 5, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.In));
    EXPECT_EQ(ParseInt(c.In), c.Whole);
    EXPECT_EQ(LeadingInt(c.In), c.Leading);
    EXPECT_EQ(ParseInt(c.In, kPrefixNoPlus), c.PrefixNoPlus);
    EXPECT_EQ(ParseInt(c.In, kSpacedWhole), c.SpacedWhole);
  }
}

// Limits are those of the requested type, with the last accepted value next to the first refused
// one. A result outside them is nullopt, not a wrapped or clamped number.
TEST(IntegerTest, NarrowTypesHoldTheirOwnRange) {
  EXPECT_EQ(ParseInt<int>("2147483647"), 2147483647);
  EXPECT_EQ(ParseInt<int>("-2147483648"), std::numeric_limits<int>::min());
  EXPECT_EQ(ParseInt<int>("2147483648"), std::nullopt);
  EXPECT_EQ(ParseInt<int>("-2147483649"), std::nullopt);
  // The space after the number is fine for LeadingInt, so the range alone causes the refusal.
  EXPECT_EQ(LeadingInt<int>("2147483648 "), std::nullopt);
  // int8_t is normally a character type, yet the text is read as a decimal number.
  EXPECT_EQ(ParseInt<std::int8_t>("-128"), std::int8_t{-128});
  EXPECT_EQ(ParseInt<std::int8_t>("128"), std::nullopt);
  EXPECT_EQ(ParseInt<std::uint16_t>("65535"), std::uint16_t{65535});
  EXPECT_EQ(ParseInt<std::uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(ParseInt<int>("+07"), 7);  // a printed exponent
  EXPECT_EQ(ParseInt<int>("-308"), -308);
}

// For unsigned types any sign is refused, even in "-0" and in "+1", which the signed readers
// accept by default. A minus sign therefore cannot wrap around to a huge value. White space and
// trailing text follow the same rules as for signed types.
TEST(IntegerTest, UnsignedTypesTakeNoSign) {
  struct Case {
    std::string_view In;
    std::optional<std::uint64_t> Whole;
    std::optional<std::uint64_t> Leading;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt},
      {" 12x", std::nullopt, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.In));
    EXPECT_EQ(ParseInt<std::uint64_t>(c.In), c.Whole);
    EXPECT_EQ(LeadingInt<std::uint64_t>(c.In), c.Leading);
  }
}

// Values below 1024, including all negative ones in the table, stay in bytes. KiB is printed
// without decimals, MiB with one and GiB with two. GiB is the largest unit used, so LLONG_MAX
// comes out as about 2^63 / 2^30 = 2^33 GiB. For 4000000000 the division by 1073741824 gives
// 3.725, printed as 3.73.
TEST(HumanBytesTest, Cases) {
  struct Case {
    std::int64_t N;
    const char* Want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {LLONG_MIN, "-9223372036854775808 B"},
      {1023, "1023 B"},
      {1024, "1 KiB"},
      {1536, "2 KiB"},        // 1.5 rounds to even
      {2560, "2 KiB"},        // 2.5 rounds to even
      {1048575, "1024 KiB"},  // unit chosen before rounding
      {1048576, "1.0 MiB"},
      {104857600, "100.0 MiB"},
      {1073741823, "1024.0 MiB"},
      {1073741824, "1.00 GiB"},
      {4000000000, "3.73 GiB"},
      {LLONG_MAX, "8589934592.00 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.N);
    EXPECT_EQ(HumanBytes(c.N), c.Want);
  }
}

}  // namespace
}  // namespace tarnvale::platform::text
