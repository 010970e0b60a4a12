// Handler-side helpers of the HTTP layer: header fields, replies, routing, path cleaning, the
// access log and the URL pieces of request targets. Nothing here touches Beast.

#include "platform/http/http.hpp"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cerrno>
#include <chrono>

#include "platform/http/detail.hpp"
#include "platform/text/text.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace tarnvale::platform::http {

namespace urls = boost::urls;
using text::AsciiEqualsIgnoreCase;

namespace {

// The set is HTTP's token alphabet. The ranges are spelled out so that the answer does not depend
// on the C locale.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Appends `name` as the wire conventionally spells it ("content-type" -> "Content-Type"); a
// name that is no token is appended as it is.
void appendCanonicalName(std::string& out, std::string_view name) {
  const std::size_t at = out.size();
  out += name;
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return;
  bool upper = true;
  for (std::size_t i = at; i < out.size(); ++i) {
    char& c = out[i];
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
}

// Covers the statuses Redirect is meant for; any other gives an empty text, not an error.
std::string_view statusText(int status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    default:
      return "";
  }
}

// Quotes are escaped too because Redirect puts the result inside a double-quoted href as well as
// in HTML. One pass over the input means an "&" that was just produced is never escaped again.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Location values must be ASCII; a raw query may carry other bytes.
std::string hexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: as a signed char a byte such as 0xC3 would be negative and
  // pass the ASCII test. Here 0xC3 becomes "%C3". An existing "%" is ASCII and is copied as it is,
  // so escapes already present are not doubled.
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Returns a view into `target`, cut at the first "?": "/a?x=1?y" gives "x=1?y". No "?" and a "?"
// with nothing after it look the same to the caller.
std::string_view rawQueryOf(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// The shortest path naming the same place, read lexically (no file system lookup): slashes
// collapse, "." segments go, each ".." removes the segment before it (at the root it stays at
// the root), and no trailing slash remains except the root's.
std::string cleanRooted(std::string_view p) {
  // Expects `p` to start with "/", which CleanPath ensures, so reading starts at index 1. `out`
  // never ends in a slash except when it is the root alone; the branches below depend on that. For
  // "/a/b/../c" it grows to "/a/b", shrinks to "/a" and ends as "/a/c".
  std::string out = "/";
  const std::size_t n = p.size();
  std::size_t r = 1;
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // Looking at p[r + 1] in this condition stays in range: a lone dot at the end was taken by
      // the branch before. A segment like "..." fails the test and is copied as an ordinary name.
      r += 2;
      // ".." at the root stays at the root.
      if (out.size() > 1) {
        // Drops the last segment, then the slash before it: "/a/b" is cut to "/a/" and then to
        // "/a". From "/a" the loop stops at "/", which the size check below keeps.
        out.pop_back();
        while (out.size() > 1 && out.back() != '/') out.pop_back();
        if (out.size() > 1) out.pop_back();
      }
    } else {
      // The separator is written before a segment, not after it, so no trailing slash is ever left
      // behind.
      if (out.size() != 1) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  return out;
}

// Control bytes as %XX, so that a path cannot start a forged line or steer a terminal; the rest,
// UTF-8 included, stays readable.
void appendLoggedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Writes `line` with one write(2) so that lines of concurrent requests never interleave. The
// stream's lock is not taken: the event loops would queue on it for every request, and the
// service's other writers of stdout flush each line as they write it, so stdio holds nothing
// that this line could overtake. A stream without a descriptor goes through stdio.
void writeLine(std::FILE* out, int fd, std::string_view line) {
  if (fd < 0) {
    flockfile(out);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    funlockfile(out);
    return;
  }
  (void)file::WriteAll(fd, line);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Headers

void Headers::Reserve(std::size_t n, std::size_t bytes) {
  fields_.reserve(n);
  text_.reserve(bytes);
}

Headers::Entry Headers::append(std::string_view name, std::string_view value) {
  Entry e{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(name.size()),
          static_cast<std::uint32_t>(value.size())};
  appendCanonicalName(text_, name);
  text_ += value;
  return e;
}

// The new value takes the position of the first field with this name and keeps that field's
// spelling; later duplicates go. With A, B, A, setting A leaves A, B.
void Headers::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Entry& e) {
    return AsciiEqualsIgnoreCase(this->name(e), name);
  });
  if (it == fields_.end()) {
    fields_.push_back(append(name, value));
    return;
  }
  // The old text stays behind unused: handlers set a few fields, rarely twice.
  const std::string kept(this->name(*it));  // append may move the text
  *it = append(kept, value);
  // The search for duplicates starts one past the field just rewritten, which would otherwise
  // match and be removed too.
  auto first = it - fields_.begin();
  fields_.erase(
      std::remove_if(fields_.begin() + first + 1, fields_.end(),
                     [&](const Entry& e) { return AsciiEqualsIgnoreCase(this->name(e), name); }),
      fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back(append(name, value));
}

// Only the entries go; their bytes stay in text_, so the offsets of the remaining entries need no
// adjusting.
void Headers::Del(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(),
                     [&](const Entry& e) { return AsciiEqualsIgnoreCase(this->name(e), name); }),
      fields_.end());
}

// The value is copied, so unlike the views from Fields it survives later changes. An absent field
// and an empty one both give ""; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& e : fields_) {
    if (AsciiEqualsIgnoreCase(this->name(e), name)) return std::string(value(e));
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Entry& e) { return AsciiEqualsIgnoreCase(this->name(e), name); });
}

// `i` must be below Size(); it is not checked. The views point into text_ and end with the next
// change.
Headers::Field Headers::operator[](std::size_t i) const {
  return {name(fields_[i]), value(fields_[i])};
}

std::vector<Headers::Field> Headers::Fields() const {
  std::vector<Field> out;
  out.reserve(fields_.size());
  for (const auto& e : fields_) out.emplace_back(name(e), value(e));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Request and replies

Result<std::string> Request::ReadAll(std::size_t limit) {
  std::string out;
  std::array<char, 32 * 1024> buf;
  for (;;) {
    // Never ask for more than one byte past the limit: that byte is enough to refuse.
    std::size_t room = limit - out.size();
    // With a limit of 10 and 10 bytes read, room is 0 and want is 1: a body that ends here returns
    // 0 and succeeds, while one more byte fails. The 1 is added only when room is below the buffer
    // size, so a huge limit cannot overflow.
    std::size_t want = room >= buf.size() ? buf.size() : room + 1;
    auto n = ReadBody(std::span<char>(buf.data(), want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    if (*n > room) return Fail(Errc::kLimit, "http: request body too large");
    out.append(buf.data(), *n);
  }
}

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  Headers& h = w.Header();
  // A length set earlier by the handler described another body and would not match the message.
  // All header changes must come before WriteHeader, after which they have no effect.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

void WriteJSON(ResponseWriter& w, int status, std::string_view encoded) {
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(encoded);
  w.Write("\n");
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  Headers& h = w.Header();
  // Noted before this function sets a type of its own: a type set by the caller means the caller
  // supplies the body, so no HTML is written below.
  const bool had_type = h.Has("Content-Type");
  std::string loc = hexEscapeNonAscii(location);
  h.Set("Location", loc);
  const bool get = r.Method() == "GET";
  // HEAD gets the same Content-Type as GET would, but the body is written for GET alone.
  if (!had_type && (get || r.Method() == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!had_type && get) {
    w.Write("<a href=\"" + htmlEscape(loc) + "\">" + std::string(statusText(status)) + "</a>.\n\n");
  }
}

// ---------------------------------------------------------------------------------------------
// Routing

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  rooted.reserve(path.size() + 1);
  if (path[0] != '/') rooted += '/';
  rooted += path;
  std::string clean = cleanRooted(rooted);
  // cleanRooted drops the trailing slash, so it is put back here: "a/../b/" is rooted to
  // "/a/../b/", cleaned to "/b" and returned as "/b/". The root already ends in its slash and must
  // not become "//".
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

void Router::Handle(std::string path, Handler h, Blocking blocking, BodyRule body) {
  routes_.push_back(Route{std::move(path), std::move(h), blocking, body});
}

BodyRule Router::BodyOf(std::string_view path) const {
  for (const auto& route : routes_) {
    if (route.Path == path) return route.Body;
  }
  return {};
}

void Router::HandleFallback(Handler h, Blocking blocking) {
  fallback_ = std::move(h);
  fallback_blocking_ = blocking;
}

bool Router::NeverBlocks(std::string_view path) const {
  if (path == "*" || CleanPath(path) != path) return true;
  for (const auto& route : routes_) {
    if (route.Path == path) return route.Blocking == Blocking::kNever;
  }
  return !fallback_ || fallback_blocking_ == Blocking::kNever;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  const std::string& path = r.Path();
  if (path == "*") {  // OPTIONS * and the like: no resource here
    w.Header().Set("Connection", "close");
    WriteError(w, 400, "400 Bad Request");
    return;
  }
  std::string clean = CleanPath(path);
  if (clean != path) {
    std::string location = detail::EscapePath(clean);
    std::string_view query = rawQueryOf(r.Target());
    if (!query.empty()) {
      location += '?';
      location += query;
    }
    Redirect(w, r, location, 301);
    return;
  }
  for (const auto& route : routes_) {
    if (route.Path == path) {
      route.Handler(w, r);
      return;
    }
  }
  if (fallback_) {
    fallback_(w, r);
    return;
  }
  WriteError(w, 404, "404 page not found");
}

// ---------------------------------------------------------------------------------------------
// Access log

Handler WithAccessLog(Handler next, std::FILE* out) {
  // Anything written to the stream before the server started goes out before the first line.
  std::fflush(out);
  return [next = std::move(next), out, fd = fileno(out)](ResponseWriter& w, Request& r) {
    const auto start = std::chrono::steady_clock::now();
    next(w, r);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::string line;
    line.reserve(64 + r.Path().size());
    line += '[';
    line += r.Method();
    line += "] ";
    appendLoggedPath(line, r.Path());
    line += ' ';
    line += r.RemoteAddr();
    line += ' ';
    line += timefmt::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    line += '\n';
    if (fd < 0 || !detail::DeferLogLine(fd, line)) writeLine(out, fd, line);
  };
}

// ---------------------------------------------------------------------------------------------
// Request targets

namespace detail {

std::optional<Target> ParseTarget(std::string_view target) {
  if (target == "*") return Target{"*", ""};
  std::string_view path;
  std::string_view query;
  // The usual form is split by hand at the first "?", because the URL parser would refuse raw
  // characters that are let through here. "/a%20b?x=1" gives the path "/a b" and the query "x=1".
  if (!target.empty() && target[0] == '/') {
    auto q = target.find('?');
    path = target.substr(0, q);
    if (q != std::string_view::npos) query = target.substr(q + 1);
  } else {
    auto u = urls::parse_absolute_uri(target);
    if (!u) return std::nullopt;
    path = u->encoded_path();
    if (u->has_query()) query = u->encoded_query();
  }
  // Only the escapes are checked: raw characters the URL grammar would refuse are still
  // accepted in a path, as clients send them.
  auto pct = urls::make_pct_string_view(path);
  // Fails on a broken escape such as "%zz" or a cut-off "%4". The query is not checked here and
  // stays encoded; QueryValue checks it pair by pair.
  if (!pct) return std::nullopt;
  return Target{pct->decode(), std::string(query)};
}

std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key) {
  urls::encoding_opts opts;
  // In a query "+" stands for a space; ParseTarget decodes paths without this option, so a plus in
  // a path stays a plus.
  opts.space_as_plus = true;
  while (!raw_query.empty()) {
    auto amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    // Advances before any of the `continue` statements below, so that a skipped pair cannot make
    // the loop run forever.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // "k" without "=" counts as present with an empty value, and "k=a=b" has the value "a=b".
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto pk = urls::make_pct_string_view(k);
    auto pv = urls::make_pct_string_view(v);
    // A broken escape costs only its own pair. In "b=%zz&b=x+y" the first pair is passed over and
    // key "b" gives "x y".
    if (!pk || !pv) continue;
    if (pk->decode(opts) == key) return pv->decode(opts);
  }
  return std::nullopt;
}

std::string EscapePath(std::string_view path) {
  // "/" is kept so that segments stay apart. "?" and "%" are not in the set, so those in a decoded
  // path cannot start a query or an escape: "/a?b%" becomes "/a%3Fb%25".
  static constexpr urls::grammar::lut_chars kPathChars = urls::unreserved_chars + "$&+,/:;=@";
  return urls::encode(path, kPathChars);
}

}  // namespace detail

}  // namespace tarnvale::platform::http
