// The pure half of the information services: URLs and the texts made from their answers. The
// requests are in ipinfo_net.cpp.
#include "wan/ipinfo.hpp"
#include "wan/ipinfo_internal.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "platform/text/text.hpp"

namespace tarnvale::wan {
namespace {

namespace urls = boost::urls;
using platform::text::TrimSpace;

// Skipping empty parts before adding the separator leaves none doubled, leading or trailing: "A",
// "" and "B" give "A B" with a space between.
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

namespace internal {

std::string BaiduURL(std::string_view ip) {
  std::string url(kBaiduURL);
  // An empty address leaves the query parameter out altogether.
  if (!ip.empty()) {
    urls::encoding_opts opts;
    // Writes a space as "+" instead of "%20".
    opts.space_as_plus = true;
    url += "&query=";
    url += urls::encode(ip, urls::unreserved_chars, opts);
  }
  return url;
}

std::string IPApiURL(std::string_view ip) {
  // A path segment keeps "$&+:=@" and escapes "/", ";", ",", "?" and the rest.
  static constexpr urls::grammar::lut_chars kSegmentChars = urls::unreserved_chars + "$&+:=@";
  std::string url(kIPApiBase);
  // The address sits between the base and the field list, so an empty one joins those two
  // directly.
  if (!ip.empty()) url += urls::encode(ip, kSegmentChars);
  url += kIPApiFields;
  return url;
}

std::string IPApiLocation(const IPApiResponse& r) {
  // Trimming comes first, so a field of blanks counts as empty and is skipped.
  return joinNonEmpty(
      {TrimSpace(r.Country), TrimSpace(r.RegionName), TrimSpace(r.City), TrimSpace(r.District)},
      " ");
}

std::string CompactNodeDesc(std::string_view isp, std::string_view as, std::string_view city,
                            std::string_view region_name, std::string_view country) {
  // The suffix and equality tests below need trimmed text: a trailing blank would hide " Inc."
  // from ends_with.
  isp = TrimSpace(isp);
  as = TrimSpace(as);
  city = TrimSpace(city);
  region_name = TrimSpace(region_name);
  country = TrimSpace(country);

  // Takes the first word, so "AS64500 Example Net" gives "AS64500"; text without a space is kept
  // whole.
  const std::string_view as_label = as.substr(0, as.find(' '));
  // Without an ISP the whole `as` text serves as the name, not just its label.
  std::string_view name = isp.empty() ? as : isp;
  // In this order, each at most once: " Co., Ltd." before " Group" strips " Group Co., Ltd.".
  for (std::string_view suffix : {" Communications Group Co., Ltd.", " Communications Corporation",
                                  " Co., Ltd.", " Corporation", " Group", " Inc.", " Ltd."}) {
    // Shortens only the view, not the caller's text. The suffixes start with a space and the name
    // is trimmed, so a name is never stripped to nothing.
    if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
  }

  const std::string_view place = city.empty() ? region_name : city;
  std::string area;
  // A place equal to its country is told once: "Singapore", not "Singapore, Singapore".
  if (!place.empty() && !country.empty() && place != country) {
    area = std::string(place) + ", " + std::string(country);
  } else {
    // With one of the two missing the other stands alone; with both missing the area is "" and the
    // join below drops it.
    area = place.empty() ? country : place;
  }

  std::string first;
  if (!name.empty()) {
    first = name;
    // The label is added only beside a name, giving "Example (AS64500)".
    if (!as_label.empty()) first += " (" + std::string(as_label) + ")";
  }
  // A full result reads "Example (AS64500) · Paris, France"; with one half empty the dot goes too.
  return joinNonEmpty({first, area}, " \u00b7 ");
}

PeerInfo PeerInfoFromIPApi(std::string_view ip, const IPApiResponse& r) {
  PeerInfo p;
  p.Status = "ok";
  const auto query = TrimSpace(r.Query);
  // The address the service says it looked up wins over the one asked for, which fills in when the
  // answer names none.
  p.IP = query.empty() ? std::string(ip) : std::string(query);
  p.ISP = TrimSpace(r.ISP);
  p.ASN = TrimSpace(r.AS);
  p.Location = IPApiLocation(r);
  return p;
}

}  // namespace internal
}  // namespace tarnvale::wan
