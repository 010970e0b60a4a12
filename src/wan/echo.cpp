// The pure half of the echo services: reading an address out of their answers. The requests
// are in echo_net.cpp; keeping these apart lets the fuzz targets build them alone.
#include <string>
#include <tuple>

#include "platform/json/json.hpp"
#include "platform/netif/netif.hpp"
#include "platform/text/text.hpp"
#include "wan/echo_internal.hpp"

namespace tarnvale::wan::internal {
namespace {

namespace json = platform::json;
using platform::text::TrimSpace;

struct IPBody {
  std::string IP;
  static constexpr auto kJSONFields = std::tuple{json::F("ip", &IPBody::IP)};
};

struct LeTVBody {
  std::string Host;
  std::string Remote;
  static constexpr auto kJSONFields =
      std::tuple{json::F("host", &LeTVBody::Host), json::F("remote", &LeTVBody::Remote)};
};

// Reads `text`, which must be exactly one JSON value, into `out`.
template <class T>
bool decodeWhole(std::string_view text, T& out) {
  auto v = json::ParseWhole(text);
  return v && json::Decode(*v, out);
}

// The IP of a whole-text {"ip"} record, or "".
std::string ipOfRecord(std::string_view text, int family) {
  IPBody b;
  if (!decodeWhole(text, b)) return "";
  return NormalizeIP(b.IP, family);
}

// The first run of bytes that `in_field` takes which `normalize` accepts, as `normalize` gives
// it; "" when there is none.
template <class InField, class Normalize>
std::string firstField(std::string_view text, InField in_field, Normalize normalize) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !in_field(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && in_field(text[j])) ++j;
    if (j > i) {
      if (std::string ip = normalize(text.substr(i, j - i)); !ip.empty()) return ip;
    }
    i = j;
  }
  return "";
}

}  // namespace

std::string NormalizeIPv4(std::string_view text) {
  text = TrimSpace(text);
  text = text.substr(0, text.find_first_of(" \t\r\n"));
  // The address parser stops at a NUL byte, which would let "1.2.3.4\0junk" through.
  if (text.find('\0') != std::string_view::npos) return "";
  auto addr = platform::netif::ParseAddr(text);
  if (!addr || !(addr->Is4() || addr->Is4In6())) return "";
  return addr->Unmap().String();
}

std::string NormalizeIP(std::string_view text, int family) {
  if (family != 6) return NormalizeIPv4(text);
  text = TrimSpace(text);
  text = text.substr(0, text.find_first_of(" \t\r\n"));
  if (text.find('\0') != std::string_view::npos) return "";
  auto addr = platform::netif::ParseAddr(text);
  if (!addr || !addr->Is6() || addr->Is4In6()) return "";
  return addr->String();
}

std::string ExtractFirstIP(std::string_view text, int family) {
  if (family != 6) return ExtractFirstIPv4(text);
  return firstField(
      text,
      [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
               c == ':' || c == '.';
      },
      [](std::string_view field) { return NormalizeIP(field, 6); });
}

std::string ExtractFirstIPv4(std::string_view text) {
  // Any byte other than a digit or a point separates, so multi-byte characters and invalid
  // UTF-8 separate too.
  return firstField(
      text, [](char c) { return (c >= '0' && c <= '9') || c == '.'; }, NormalizeIPv4);
}

std::string ExtractIPFromTencentBody(std::string_view body, int family) {
  const std::string_view text = TrimSpace(body);
  if (auto ip = ipOfRecord(text, family); !ip.empty()) return ip;

  // A script assignment around the object, such as QZOutputJson={...};
  const auto first = text.find('{');
  const auto last = text.rfind('}');
  if (first != std::string_view::npos && last != std::string_view::npos && first < last) {
    if (auto ip = ipOfRecord(text.substr(first, last - first + 1), family); !ip.empty()) return ip;
  }

  for (std::string_view marker : {std::string_view("\"ip\":\""), std::string_view("<ip>")}) {
    const auto at = text.find(marker);
    if (at == std::string_view::npos) continue;
    auto rest = text.substr(at + marker.size());
    rest = rest.substr(0, rest.find_first_of("\"&<"));
    if (auto ip = NormalizeIP(rest, family); !ip.empty()) return ip;
  }
  return "";
}

std::string IPFromLeTVBody(std::string_view body, int family) {
  LeTVBody b;
  if (decodeWhole(body, b)) {
    if (auto ip = NormalizeIP(b.Host, family); !ip.empty()) return ip;
    if (auto ip = NormalizeIP(b.Remote, family); !ip.empty()) return ip;
  }
  return ExtractFirstIP(body, family);
}

std::string IPFromQQBody(std::string_view body, int family) {
  if (auto ip = ipOfRecord(body, family); !ip.empty()) return ip;
  return ExtractFirstIP(body, family);
}

}  // namespace tarnvale::wan::internal
