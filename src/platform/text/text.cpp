#include "platform/text/text.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>

namespace tarnvale::platform::text {
namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range, so TrimSpace keeps it.
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

// The index must be below s.size(), because the first byte is read before any length check.
std::optional<std::pair<char32_t, std::size_t>> DecodeRune(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    // The lead byte gives the length and the top bits; min is the smallest code point that needs
    // this length. For C2 A0, cp starts as 2 and becomes (2 << 6) | 0x20 = 0xA0.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte with no lead before it ends up here, as do F8 to FF.
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // C0 80 decodes to 0, which is below its min of 0x80, so the overlong form is refused here.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto r = DecodeRune(s, start);
    if (!r || !isSpace(r->first)) break;
    start += r->second;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    auto r = DecodeRune(s, k);
    // The sequence must end exactly at end. In "a \x80" the step back lands on the space, whose
    // length of 1 stops short of the stray byte, so nothing is trimmed.
    if (!r || k + r->second != end || !isSpace(r->first)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Lower-casing maps one byte to one byte, so texts of different length can't match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> SplitCommaList(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = TrimSpace(list.substr(0, comma));
    // Emptying the list after the last item ends the loop; a trailing comma does the same, as its
    // remainder is empty.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::expected<HostPort, std::string_view> SplitHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("missing port in address");
  HostPort out;
  std::size_t open_from = 0;   // where no '[' may follow
  std::size_t close_from = 0;  // where no ']' may follow
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return std::unexpected("missing ']' in address");
    if (close + 1 != colon) {
      // Something other than the port's colon follows the bracket.
      if (close + 1 < address.size() && address[close + 1] == ':') {
        return std::unexpected("too many colons in address");
      }
      return std::unexpected("missing port in address");
    }
    out.Host = address.substr(1, close - 1);
    open_from = 1;
    close_from = close + 1;
  } else {
    out.Host = address.substr(0, colon);
    if (out.Host.find(':') != std::string_view::npos) {
      return std::unexpected("too many colons in address");
    }
  }
  if (address.find('[', open_from) != std::string_view::npos) {
    return std::unexpected("unexpected '[' in address");
  }
  if (address.find(']', close_from) != std::string_view::npos) {
    return std::unexpected("unexpected ']' in address");
  }
  out.Port = address.substr(colon + 1);
  return out;
}

namespace detail {

std::optional<ScannedInt> ScanInt(std::string_view s, bool allow_sign, const IntRules& rules) {
  std::size_t i = 0;
  if (rules.LeadingSpace) {
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  }
  ScannedInt n;
  if (allow_sign && i < s.size() && (s[i] == '-' || (rules.Plus && s[i] == '+'))) {
    n.Negative = s[i++] == '-';
  }
  const std::size_t first = i;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(s[i] - '0');
    if (n.Overflow || n.Magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      n.Overflow = true;
      n.Magnitude = std::numeric_limits<std::uint64_t>::max();
    } else {
      n.Magnitude = n.Magnitude * 10 + digit;
    }
  }
  if (i == first) return std::nullopt;
  if (i != s.size() && !rules.TrailingText) return std::nullopt;
  return n;
}

}  // namespace detail

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    if (!r) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    char32_t c = r->first;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
          out += buf;
        } else if ((c >= 0x80 && c < 0xA0) || c == 0xAD || (isSpace(c) && c != ' ')) {
          // Four hex digits are enough, since every code point that reaches this branch is below
          // U+10000.
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(s.substr(i, r->second));
        }
    }
    i += r->second;
  }
  out += '"';
  return out;
}

std::string HumanBytes(std::int64_t n) {
  char buf[64];
  int len;
  if (n >= (std::int64_t{1} << 30)) {
    len = std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(n) / (1 << 30));
  } else if (n >= (std::int64_t{1} << 20)) {
    len = std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (1 << 20));
  } else if (n < 1024) {
    len = std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else {
    len = std::snprintf(buf, sizeof buf, "%.0f KiB", static_cast<double>(n) / 1024);
  }
  return std::string(buf, static_cast<std::size_t>(len));
}

}  // namespace tarnvale::platform::text
