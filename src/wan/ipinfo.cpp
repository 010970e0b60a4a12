// The pure half of the IP information lookups: answer parsing, texts, URLs and the release
// file. The requests are in ipinfo_net.cpp; keeping these apart lets the fuzz targets build
// them alone.
#include "wan/ipinfo.hpp"

#include <map>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "platform/file/file.hpp"
#include "platform/netif/netif.hpp"
#include "platform/text/text.hpp"

namespace tarnvale::wan {
namespace {

namespace urls = boost::urls;
using platform::text::TrimSpace;

struct IPBody {
  std::string IP;
  static constexpr auto kJsonFields = std::tuple{json::F("ip", &IPBody::IP)};
};

struct LeTVBody {
  std::string Host;
  std::string Remote;
  static constexpr auto kJsonFields =
      std::tuple{json::F("host", &LeTVBody::Host), json::F("remote", &LeTVBody::Remote)};
};

// Reads `text`, which must be exactly one JSON value, into `out`.
template <class T>
bool decodeWhole(std::string_view text, T& out) {
  auto v = json::ParseWhole(text);
  return v && json::Decode(*v, out);
}

// The IP of a whole-text {"ip"} record, or "".
std::string ipOfRecord(std::string_view text) {
  IPBody b;
  if (!decodeWhole(text, b)) return "";
  return normalizeIPv4(b.IP);
}

std::string joinNonEmpty(std::initializer_list<std::string_view> parts, std::string_view sep) {
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::string normalizeIPv4(std::string_view text) {
  text = TrimSpace(text);
  text = text.substr(0, text.find_first_of(" \t\r\n"));
  // The address parser stops at a NUL byte, which would let "1.2.3.4\0junk" through.
  if (text.find('\0') != std::string_view::npos) return "";
  auto addr = platform::netif::ParseAddr(text);
  if (!addr || !(addr->Is4() || addr->Is4In6())) return "";
  return addr->Unmap().String();
}

std::string extractFirstIPv4(std::string_view text) {
  // Any byte other than a digit or a point separates, so multi-byte characters and invalid
  // UTF-8 separate too.
  auto inField = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !inField(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && inField(text[j])) ++j;
    if (j > i) {
      if (auto ip = normalizeIPv4(text.substr(i, j - i)); !ip.empty()) return ip;
    }
    i = j;
  }
  return "";
}

std::string extractIPFromTencentBody(std::string_view body) {
  const std::string_view text = TrimSpace(body);
  if (auto ip = ipOfRecord(text); !ip.empty()) return ip;

  // A script assignment around the object, such as QZOutputJson={...};
  const auto first = text.find('{');
  const auto last = text.rfind('}');
  if (first != std::string_view::npos && last != std::string_view::npos && first < last) {
    if (auto ip = ipOfRecord(text.substr(first, last - first + 1)); !ip.empty()) return ip;
  }

  for (std::string_view marker : {std::string_view("\"ip\":\""), std::string_view("<ip>")}) {
    const auto at = text.find(marker);
    if (at == std::string_view::npos) continue;
    auto rest = text.substr(at + marker.size());
    rest = rest.substr(0, rest.find_first_of("\"&<"));
    if (auto ip = normalizeIPv4(rest); !ip.empty()) return ip;
  }
  return "";
}

std::string ipFromLeTVBody(std::string_view body) {
  LeTVBody b;
  if (decodeWhole(body, b)) {
    if (auto ip = normalizeIPv4(b.Host); !ip.empty()) return ip;
    if (auto ip = normalizeIPv4(b.Remote); !ip.empty()) return ip;
  }
  return extractFirstIPv4(body);
}

std::string ipFromQQBody(std::string_view body) {
  if (auto ip = ipOfRecord(body); !ip.empty()) return ip;
  return extractFirstIPv4(body);
}

std::string baiduURL(std::string_view ip) {
  std::string url(kBaiduURL);
  if (!ip.empty()) {
    urls::encoding_opts opts;
    opts.space_as_plus = true;
    url += "&query=";
    url += urls::encode(ip, urls::unreserved_chars, opts);
  }
  return url;
}

std::string ipApiURL(std::string_view ip) {
  // A path segment keeps "$&+:=@" and escapes "/", ";", ",", "?" and the rest.
  static constexpr urls::grammar::lut_chars kSegmentChars = urls::unreserved_chars + "$&+:=@";
  std::string url(kIPApiBase);
  if (!ip.empty()) url += urls::encode(ip, kSegmentChars);
  url += kIPApiFields;
  return url;
}

std::string ipApiLocation(const IPApiResponse& r) {
  return joinNonEmpty(
      {TrimSpace(r.Country), TrimSpace(r.RegionName), TrimSpace(r.City), TrimSpace(r.District)},
      " ");
}

std::string compactNodeDesc(std::string_view isp, std::string_view as, std::string_view city,
                            std::string_view region_name, std::string_view country) {
  isp = TrimSpace(isp);
  as = TrimSpace(as);
  city = TrimSpace(city);
  region_name = TrimSpace(region_name);
  country = TrimSpace(country);

  const std::string_view as_label = as.substr(0, as.find(' '));
  std::string_view name = isp.empty() ? as : isp;
  // In this order, each at most once: " Co., Ltd." before " Group" strips " Group Co., Ltd.".
  for (std::string_view suffix : {" Communications Group Co., Ltd.", " Communications Corporation",
                                  " Co., Ltd.", " Corporation", " Group", " Inc.", " Ltd."}) {
    if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
  }

  const std::string_view place = city.empty() ? region_name : city;
  std::string area;
  if (!place.empty() && !country.empty() && place != country) {
    area = std::string(place) + ", " + std::string(country);
  } else {
    area = place.empty() ? country : place;
  }

  std::string first;
  if (!name.empty()) {
    first = name;
    if (!as_label.empty()) first += " (" + std::string(as_label) + ")";
  }
  return joinNonEmpty({first, area}, " \u00b7 ");
}

PeerInfo peerInfoFromIPApi(std::string_view ip, const IPApiResponse& r) {
  PeerInfo p;
  p.Status = "ok";
  const auto query = TrimSpace(r.Query);
  p.IP = query.empty() ? std::string(ip) : std::string(query);
  p.ISP = TrimSpace(r.ISP);
  p.ASN = TrimSpace(r.AS);
  p.Location = ipApiLocation(r);
  return p;
}

RouterInfo readRouterInfo(const std::string& path) {
  const auto read = platform::file::ReadRegular(path);
  if (!read || !*read) return {};
  const std::string& content = **read;

  std::map<std::string, std::string, std::less<>> values;
  std::string_view rest = content;
  while (true) {
    const auto nl = rest.find('\n');
    const std::string_view line = TrimSpace(rest.substr(0, nl));
    if (!line.empty() && line[0] != '#') {
      if (const auto eq = line.find('='); eq != std::string_view::npos) {
        // The key keeps any blank before "=", so "VERSION = 2" is not VERSION.
        std::string_view value = TrimSpace(line.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        values[std::string(line.substr(0, eq))] = std::string(value);
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  auto get = [&](std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  return RouterInfo{get("MODELNAME"), get("MODELTYPE"), get("VERSION"), get("FIRMWARENAME")};
}

}  // namespace tarnvale::wan
