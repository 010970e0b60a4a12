#include "platform/fetch/fetch.hpp"

#include <curl/curl.h>
#include <curl/options.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/fetch/fetch_internal.hpp"
#include "platform/text/text.hpp"
#include "platform/thread.hpp"

namespace tarnvale::platform::fetch {

namespace {

using namespace std::chrono_literals;
using text::AsciiEqualsIgnoreCase;

// A body of a redirect that we follow is drained up to this size so its connection can be
// reused; past it the transfer is dropped (and its connection closed).
constexpr std::int64_t kRedirectDrainLimit = 2048;
// curl's own time limit per hop sits behind the context's deadline: the context decides, so
// callers that look at their context after a failure see it ended. This only catches a wake-up
// that never came.
constexpr auto kCurlTimeoutSlack = 1s;

struct CurlEasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

const Header* findHeader(const std::vector<Header>& hs, std::string_view name) {
  for (const auto& h : hs)
    if (AsciiEqualsIgnoreCase(h.Name, name)) return &h;
  return nullptr;
}

// "GET" -> "Get": the operation word of an error text.
std::string opWord(std::string_view method) {
  std::string s(method);
  for (std::size_t i = 1; i < s.size(); ++i) s[i] = text::AsciiLower(s[i]);
  return s;
}

Error wrapError(std::string_view method, std::string_view url, Error e) {
  e.Message = opWord(method) + " \"" + std::string(url) + "\": " + e.Message;
  return e;
}

bool isHTTPToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  return true;
}

// Where a hop goes and how it is addressed, after the client's server name and pin.
struct Target {
  std::string URL;        // what curl fetches
  std::string ConnectTo;  // one CURLOPT_CONNECT_TO entry, or empty
  std::string HostField;  // a Host header to send, or empty (curl derives it)
  bool HTTPS = false;
};

std::string bracketed(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

Result<Target> resolveTarget(const ClientOptions& o, std::string_view raw) {
  auto parsed = boost::urls::parse_uri(raw);
  if (!parsed) return Fail(Errc::kParse, "parse \"" + std::string(raw) + "\": invalid URL");
  boost::urls::url u(*parsed);
  const std::string scheme = text::AsciiLower(u.scheme());
  if (scheme != "http" && scheme != "https")
    return Fail(Errc::kParse, "unsupported protocol scheme \"" + std::string(u.scheme()) + "\"");
  std::string host = u.host_address();
  if (host.empty()) return Fail(Errc::kParse, "no Host in request URL");
  Target t;
  t.HTTPS = scheme == "https";
  std::string port = u.has_port() && !u.port().empty() ? std::string(u.port())
                                                       : std::string(t.HTTPS ? "443" : "80");
  t.URL = std::string(raw);
  const std::string& name = o.ServerName;
  if (name.empty()) return t;
  if (host == name) {
    // Only the exact name is pinned; curl's own CONNECT_TO match ignores case, so the entry
    // is made per request instead of once per client.
    if (!o.PinAddress.empty())
      t.ConnectTo = name + ":" + port + ":" + bracketed(o.PinAddress) + ":" + port;
    return t;
  }
  if (!t.HTTPS) return t;
  // The TLS name must be server_name although the URL names another host: address the
  // request to server_name (so curl presents and verifies it), send the connection where the
  // URL's host points, and keep the URL's authority in Host.
  t.HostField = std::string(u.encoded_host_and_port());
  t.ConnectTo = name + ":" + port + ":" + bracketed(host) + ":" + port;
  u.set_host_name(name);
  t.URL = std::string(u.buffer());
  return t;
}

enum class RedirectKind { kNone, kFollow };

}  // namespace

// --- curl's result codes ---------------------------------------------------------------

namespace internal {

Errc ErrcOf(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Errc::kParse;
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
      return Errc::kIo;
    case CURLE_FAILED_INIT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
      return Errc::kOther;
    default:
      return Errc::kNetwork;
  }
}

Result<void> Check(CURLcode code, std::string_view what) {
  if (code == CURLE_OK) return {};
  return Fail(ErrcOf(code), std::string(what) + ": " + curl_easy_strerror(code));
}

Result<void> Check(CURLMcode code, std::string_view what) {
  if (code == CURLM_OK) return {};
  // A multi handle fails only through misuse or exhausted resources: a fault on this side.
  return Fail(Errc::kOther, std::string(what) + ": " + curl_multi_strerror(code));
}

namespace {
std::atomic<bool> multi_init_fails{false};
}  // namespace

void SetMultiInitFailsForTest(bool fails) { multi_init_fails.store(fails); }

}  // namespace internal

// --- Request / ResponseHead -------------------------------------------------------------

void Request::SetHeader(std::string_view name, std::string_view value) {
  std::erase_if(Headers, [&](const Header& h) { return AsciiEqualsIgnoreCase(h.Name, name); });
  Headers.push_back(Header{std::string(name), std::string(value)});
}

std::string_view Request::GetHeader(std::string_view name) const {
  const Header* h = findHeader(Headers, name);
  return h ? std::string_view(h->Value) : std::string_view();
}

bool Request::HasHeader(std::string_view name) const {
  return findHeader(Headers, name) != nullptr;
}

std::string_view ResponseHead::GetHeader(std::string_view name) const {
  const Header* h = findHeader(Headers, name);
  return h ? std::string_view(h->Value) : std::string_view();
}

bool ResponseHead::HasHeader(std::string_view name) const {
  return findHeader(Headers, name) != nullptr;
}

Result<Request> NewRequest(std::string_view method, std::string_view url) {
  if (!isHTTPToken(method))
    return Fail(Errc::kParse, "net/http: invalid method \"" + std::string(method) + "\"");
  if (!boost::urls::parse_uri_reference(url))
    return Fail(Errc::kParse, "parse \"" + std::string(url) + "\": invalid URL");
  Request r;
  r.Method = std::string(method);
  r.URL = std::string(url);
  return r;
}

// --- One hop: a single curl transfer ----------------------------------------------------

namespace {

struct Hop {
  // Set by the caller before submission.
  const ClientOptions* Options = nullptr;
  std::atomic<std::int64_t>* Connections = nullptr;
  bool Multiplex = false;       // the driver lets concurrent requests share a connection
  bool OwnConnections = false;  // never on a pooled connection, nor leaving one to the pool
  std::uint64_t ID = 0;
  platform::Ctx Ctx;
  std::string Method;
  std::string URL;  // as the caller sees it (for errors and ResponseHead::url)
  const BodySource* Body = nullptr;
  const BodySink* Sink = nullptr;
  TCPCounters* TCP = nullptr;
  bool AskedGzip = false;
  bool BodyReplayable = true;  // no body, so a 307/308 may be followed
  CurlSlist HeaderList;
  CurlSlist ConnectToList;
  char Errbuf[CURL_ERROR_SIZE] = {};
  CurlEasy Easy;  // declared last: cleaned up before the lists and buffer it points to

  // Written on the client's thread; read by the caller after `done`.
  ResponseHead Head;
  bool HeadReady = false;
  bool InBlock = false;  // between a status line and its blank line
  int BlockStatus = 0;
  RedirectKind Redirect = RedirectKind::kNone;
  std::string Location;
  std::int64_t Drained = 0;
  bool DrainCut = false;
  std::int64_t BodyBytes = 0;
  bool Stopped = false;
  std::optional<platform::Error> Error;  // the hop's failure, before or after the head
  std::optional<platform::Error> SocketError;
  std::optional<platform::Error> SourceError;
  std::promise<void> Done;
  // When set, run instead of fulfilling `done` (a request nobody waits for).
  std::function<void()> Finished;
};

// Status codes whose Location we follow. 307 and 308 repeat the method and body, and a body
// pulled from a source cannot be sent twice, so those are followed only without a body.
bool followable(int status, bool body_replayable) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      return true;
    case 307:
    case 308:
      return body_replayable;
    default:
      return false;
  }
}

void finalizeHead(Hop& h) {
  if (h.HeadReady) return;
  h.HeadReady = true;
  long code = 0;
  curl_easy_getinfo(h.Easy.get(), CURLINFO_RESPONSE_CODE, &code);
  long version = 0;
  curl_easy_getinfo(h.Easy.get(), CURLINFO_HTTP_VERSION, &version);
  h.Head.Status = static_cast<int>(code);
  h.Head.HTTPVersion = version == CURL_HTTP_VERSION_2_0   ? 20
                       : version == CURL_HTTP_VERSION_1_0 ? 10
                       : version == CURL_HTTP_VERSION_3   ? 30
                                                          : 11;
  h.Head.URL = h.URL;
  // curl keeps the fields of the last response apart from interim (1xx) ones, trailers and
  // HTTP/2's pseudo-headers; this hop makes one request, so the last is the only one.
  for (curl_header* f = nullptr;
       (f = curl_easy_nextheader(h.Easy.get(), CURLH_HEADER, -1, f)) != nullptr;) {
    // libcurl 7.88 leaves the line's CR in an empty value.
    h.Head.Headers.push_back(Header{f->name, std::string(trim(f->value))});
  }
  if (h.AskedGzip) {
    const Header* enc = findHeader(h.Head.Headers, "Content-Encoding");
    if (enc && AsciiEqualsIgnoreCase(trim(enc->Value), "gzip")) {
      // curl decodes the body but leaves the headers of the coded form in place.
      std::erase_if(h.Head.Headers, [](const Header& x) {
        return AsciiEqualsIgnoreCase(x.Name, "Content-Encoding") ||
               AsciiEqualsIgnoreCase(x.Name, "Content-Length");
      });
    }
  }
  if (followable(h.Head.Status, h.BodyReplayable)) {
    const Header* loc = findHeader(h.Head.Headers, "Location");
    if (loc && !loc->Value.empty()) {
      h.Redirect = RedirectKind::kFollow;
      h.Location = loc->Value;
    }
  }
}

// Only marks where a header block ends: the fields themselves are read from curl's own store
// once the final block is in (finalizeHead).
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  Hop& h = *static_cast<Hop*>(p);
  std::size_t len = size * n;
  if (h.HeadReady) return len;  // trailers
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    h.InBlock = true;
    auto sp = line.find(' ');
    h.BlockStatus = sp == std::string_view::npos
                        ? 0
                        : text::LeadingInt<int>(line.substr(sp + 1, 3)).value_or(0);
    return len;
  }
  if (trim(line).empty()) {
    // End of one header block; 1xx blocks are interim and another block follows.
    if (h.InBlock && !(h.BlockStatus >= 100 && h.BlockStatus < 200)) finalizeHead(h);
    h.InBlock = false;
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  Hop& h = *static_cast<Hop*>(p);
  std::size_t len = size * n;
  finalizeHead(h);
  if (h.Redirect != RedirectKind::kNone) {
    h.Drained += static_cast<std::int64_t>(len);
    if (h.Drained > kRedirectDrainLimit) {
      h.DrainCut = true;
      return 0;
    }
    return len;
  }
  h.BodyBytes += static_cast<std::int64_t>(len);
  if (h.Sink && *h.Sink && (*h.Sink)(h.Head, std::span<const char>(data, len)) == Flow::kStop) {
    h.Stopped = true;
    return 0;  // any short count ends the transfer
  }
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* p) {
  Hop& h = *static_cast<Hop*>(p);
  auto r = (*h.Body)(std::span<char>(buf, size * n));
  if (!r) {
    h.SourceError = r.error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

Error errnoError(std::string_view what, int err) {
  return Error{Errc::kNetwork, std::string(what) + ": " + std::strerror(err)};
}

// Binds `fd` to `local` with port 0; the address must be of the socket's family.
std::optional<Error> bindSource(curl_socket_t fd, int domain, const netif::Addr& local) {
  const netif::Addr a = domain == AF_INET ? local.Unmap() : local;
  if ((domain == AF_INET) != a.Is4())
    return Error{Errc::kNetwork, domain == AF_INET ? "bind: source address is not IPv4"
                                                   : "bind: source address is not IPv6"};
  int rc;
  if (a.Is4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, a.Bytes(), 4);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, a.Bytes(), 16);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) return errnoError("bind", errno);
  return std::nullopt;
}

// Runs on every new socket before it connects: the client's family only, then the mark, then
// the source address, so a failed mark or bind fails this connection attempt.
int onSocket(void* p, curl_socket_t fd, curlsocktype purpose) {
  Hop& h = *static_cast<Hop*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  h.Connections->fetch_add(1, std::memory_order_relaxed);
  int domain = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
    h.SocketError = errnoError("getsockopt", errno);
    return CURL_SOCKOPT_ERROR;
  }
  const ClientOptions& o = *h.Options;
  const int want = o.Family == 6 ? AF_INET6 : AF_INET;
  if (domain != want) {
    h.SocketError = Error{Errc::kNetwork, want == AF_INET ? "dial tcp4: address is not IPv4"
                                                          : "dial tcp6: address is not IPv6"};
    return CURL_SOCKOPT_ERROR;
  }
  if (o.Mark) {
    std::uint32_t mark = *o.Mark;
    if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      h.SocketError = errnoError("setsockopt SO_MARK", errno);
      return CURL_SOCKOPT_ERROR;
    }
  }
  if (o.LocalAddress) {
    if (auto err = bindSource(fd, domain, *o.LocalAddress)) {
      h.SocketError = std::move(err);
      return CURL_SOCKOPT_ERROR;
    }
  }
  return CURL_SOCKOPT_OK;
}

// Runs when curl closes one of the hop's sockets; only set for hops that collect counters,
// whose connections are never pooled, so the hop is still alive whenever curl closes them.
int onCloseSocket(void* p, curl_socket_t fd) {
  Hop& h = *static_cast<Hop*>(p);
  tcp_info ti{};
  socklen_t len = sizeof ti;
  // An older kernel's shorter answer lacks the data segment count; the socket then adds
  // nothing rather than a made-up figure.
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 &&
      len >= offsetof(tcp_info, tcpi_data_segs_out) + sizeof ti.tcpi_data_segs_out) {
    *h.TCP += TCPCounters{ti.tcpi_data_segs_out, ti.tcpi_total_retrans};
  }
  return ::close(fd);
}

// The failure of a finished hop, worded from what went wrong first.
Error hopError(Hop& h, CURLcode c) {
  if (h.SocketError) return *h.SocketError;
  if (h.SourceError) return *h.SourceError;
  if (h.Ctx->Done()) return h.Ctx->Err();
  std::string text = h.Errbuf[0] ? std::string(h.Errbuf) : std::string(curl_easy_strerror(c));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return Error{internal::ErrcOf(c), std::move(text)};
}

}  // namespace

// --- The driver's thread ----------------------------------------------------------------

struct Driver::Loop {
  CurlMulti Multi;      // null when curl_multi_init failed
  std::jthread Thread;  // not joinable when it could not be started
  std::atomic<std::uint64_t> NextID{1};

  // The source and mark whose connections the pool keeps: those of the first client.
  std::mutex IdentityMu;
  std::optional<std::pair<std::optional<netif::Addr>, std::optional<std::uint32_t>>>
      Identity;  // guarded by IdentityMu

  // Whether a client dialling with `o` may use the pool (the first client sets what may).
  bool Pools(const ClientOptions& o) {
    std::lock_guard lk(IdentityMu);
    if (!Identity) Identity.emplace(o.LocalAddress, o.Mark);
    return Identity->first == o.LocalAddress && Identity->second == o.Mark;
  }

  std::mutex Mu;
  std::vector<Hop*> Pending;           // guarded by mu
  std::vector<std::uint64_t> Cancels;  // guarded by mu
  bool Stop = false;                   // guarded by mu
  // Guarded by mu; set once the client cannot run requests (no multi handle, no thread, a
  // multi handle that failed): every request fails with it from then on, instead of waiting
  // for a loop that no longer runs.
  std::optional<Error> Broken;

  std::unordered_map<std::uint64_t, Hop*> Active;  // the client's thread only
  std::optional<Error> Fault;                      // the client's thread only: first multi failure

  // Records the first failure of a multi call; the loop stops after the step that saw it.
  bool Check(CURLMcode code, std::string_view what) {
    auto r = internal::Check(code, what);
    if (!r && !Fault) Fault = r.error();
    return r.has_value();
  }

  // A failed wake-up costs latency only: the loop's poll returns within a second anyway.
  void Wake() { (void)internal::Check(curl_multi_wakeup(Multi.get()), "curl_multi_wakeup"); }

  // Hands `h` to the client's thread; fails, leaving `h` untouched, when the client is broken.
  Result<void> Submit(Hop* h) {
    {
      std::lock_guard lk(Mu);
      if (Broken) return std::unexpected(*Broken);
      Pending.push_back(h);
    }
    Wake();
    return {};
  }

  void Cancel(std::uint64_t id) {
    {
      std::lock_guard lk(Mu);
      if (Broken) return;  // every request it had was failed already
      Cancels.push_back(id);
    }
    Wake();
  }

  void finish(Hop* h, std::optional<Error> err) {
    if (err) {
      h->Error = std::move(err);
    }
    if (h->Finished) {
      // It may free the hop, function included: run it from here.
      auto fn = std::move(h->Finished);
      fn();
      return;
    }
    h->Done.set_value();
  }

  void Complete(Hop* h, CURLcode code) {
    Check(curl_multi_remove_handle(Multi.get(), h->Easy.get()), "curl_multi_remove_handle");
    Active.erase(h->ID);
    if (h->Stopped) return finish(h, std::nullopt);
    if (h->Redirect != RedirectKind::kNone && (code == CURLE_OK || h->DrainCut))
      return finish(h, std::nullopt);
    if (code == CURLE_OK) {
      finalizeHead(*h);  // a body-less answer never reached the write callback
      return finish(h, std::nullopt);
    }
    finish(h, hopError(*h, code));
  }

  // Fails every request the loop holds or has been handed with `err`, and every later one.
  void FailAll(const Error& err) {
    std::vector<Hop*> left;
    {
      std::lock_guard lk(Mu);
      if (!Broken) Broken = err;
      left.swap(Pending);
    }
    for (auto& [id, h] : Active) {
      // Already failing: a refused removal changes nothing for the caller, whose cleanup of
      // the easy handle detaches it in any case.
      (void)internal::Check(curl_multi_remove_handle(Multi.get(), h->Easy.get()),
                            "curl_multi_remove_handle");
      finish(h, err);
    }
    Active.clear();
    for (Hop* h : left) finish(h, err);
  }

  // The thread's body: when the loop breaks (out of memory), every request waiting on it
  // fails and later ones fail at once, instead of waiting forever.
  void RunGuarded() {
    try {
      Run();
      return;
    } catch (const std::exception&) {
    }
    FailAll(Error{Errc::kOther, "client failed"});
  }

  void Run() {
    for (;;) {
      std::vector<Hop*> adds;
      std::vector<std::uint64_t> cuts;
      {
        std::lock_guard lk(Mu);
        if (Stop) break;
        adds.swap(Pending);
        cuts.swap(Cancels);
      }
      for (Hop* h : adds) {
        if (h->Ctx->Done()) {
          finish(h, h->Ctx->Err());
          continue;
        }
        // A refused handle fails its own request only.
        if (auto r = internal::Check(curl_multi_add_handle(Multi.get(), h->Easy.get()),
                                     "curl_multi_add_handle");
            !r) {
          finish(h, r.error());
          continue;
        }
        Active.emplace(h->ID, h);
      }
      for (std::uint64_t id : cuts) {
        auto it = Active.find(id);
        if (it == Active.end()) continue;  // already finished
        Hop* h = it->second;
        Check(curl_multi_remove_handle(Multi.get(), h->Easy.get()), "curl_multi_remove_handle");
        Active.erase(it);
        finish(h, h->Ctx->Err());
      }
      int running = 0;
      Check(curl_multi_perform(Multi.get(), &running), "curl_multi_perform");
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(Multi.get(), &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        void* priv = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
        Complete(static_cast<Hop*>(priv), m->data.result);
      }
      if (!Fault) Check(curl_multi_poll(Multi.get(), nullptr, 0, 1000, nullptr), "curl_multi_poll");
      // A multi handle that failed once is not trusted again; polling it could spin.
      if (Fault) return FailAll(*Fault);
    }
    FailAll(Error{Errc::kOther, "client closed"});
  }
};

std::shared_ptr<Driver> Driver::New(DriverOptions options) {
  return std::shared_ptr<Driver>(new Driver(options));
}

Driver::Driver(DriverOptions options) : options_(options) {
  globalInit();
  loop_ = std::make_unique<Loop>();
  Loop& d = *loop_;
  if (!internal::multi_init_fails.load()) d.Multi.reset(curl_multi_init());
  if (!d.Multi) {
    // No thread is started: every request fails at once (see submit).
    d.Broken = Error{Errc::kOther, "curl_multi_init failed"};
    return;
  }
  CURLM* m = d.Multi.get();
  const long pipelining = options_.Multiplex ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING;
  for (auto set : {
           internal::Check(curl_multi_setopt(m, CURLMOPT_MAXCONNECTS,
                                             static_cast<long>(options_.MaxIdleConnections)),
                           "curl_multi_setopt CURLMOPT_MAXCONNECTS"),
           internal::Check(curl_multi_setopt(m, CURLMOPT_PIPELINING, pipelining),
                           "curl_multi_setopt CURLMOPT_PIPELINING"),
       }) {
    if (!set) {
      d.Broken = set.error();  // no thread either
      return;
    }
  }
  // Without its thread the driver exists but every request fails (see submit).
  if (auto t = StartThread("tv-fetch", [&d] { d.RunGuarded(); })) {
    d.Thread = std::move(*t);
  } else {
    d.Broken = t.error();
  }
}

Driver::~Driver() {
  if (!loop_->Thread.joinable()) return;
  {
    std::lock_guard lk(loop_->Mu);
    loop_->Stop = true;
  }
  loop_->Wake();
  loop_->Thread.join();
}

std::unique_ptr<Client> Client::New(DriverPtr driver, ClientOptions options) {
  return std::unique_ptr<Client>(new Client(std::move(driver), std::move(options)));
}

std::unique_ptr<Client> Client::New(ClientOptions options, DriverOptions driver) {
  return New(Driver::New(driver), std::move(options));
}

Client::Client(DriverPtr driver, ClientOptions options)
    : driver_(std::move(driver)), options_(std::move(options)) {
  own_connections_ = !driver_->loop_->Pools(options_);
}

Client::~Client() {
  // The driver outlives its clients, so what this client started would still run: end it,
  // and wait until each has called back, as the contract of Start has it.
  std::unique_lock lk(started_mu_);
  for (auto& [id, op] : started_) op->Cancel();
  started_cv_.wait(lk, [this] { return started_.empty(); });
}

std::int64_t Client::ConnectionsOpened() const {
  return connections_.load(std::memory_order_relaxed);
}

namespace {

struct HopPlan {
  std::string Method;
  std::string URL;
  std::vector<Header> Headers;
  const BodySource* Body = nullptr;
  std::optional<std::int64_t> ContentLength;
  std::size_t ReceiveBuffer = 0;
  std::size_t SendBuffer = 0;
  bool OwnConnection = false;
  fetch::TCPCounters* TCPCounters = nullptr;
};

// Sets options on one easy handle and keeps the first that curl refuses, so a request never
// runs with a setting silently missing.
class EasyOptions {
 public:
  explicit EasyOptions(CURL* e) : e_(e) {}

  template <class T>
  void operator()(CURLoption option, T value) {
    if (failed_) return;
    if (auto r = internal::Check(curl_easy_setopt(e_, option, value), nameOf(option)); !r)
      failed_ = r.error();
  }

  Result<void> Outcome() const {
    if (failed_) return std::unexpected(*failed_);
    return {};
  }

 private:
  static std::string nameOf(CURLoption option) {
    const curl_easyoption* o = curl_easy_option_by_id(option);
    return "curl_easy_setopt " +
           (o ? "CURLOPT_" + std::string(o->name) : "option " + std::to_string(option));
  }

  CURL* e_;
  std::optional<Error> failed_;
};

// Applies the client's settings and the plan to a fresh easy handle.
Result<void> prepare(Hop& h, const ClientOptions& o, const HopPlan& p, const Target& t) {
  h.Easy.reset(curl_easy_init());
  CURL* e = h.Easy.get();
  if (!e) return Fail(Errc::kOther, "curl_easy_init failed");
  EasyOptions setopt(e);
  setopt(CURLOPT_PRIVATE, static_cast<void*>(&h));
  setopt(CURLOPT_ERRORBUFFER, h.Errbuf);
  setopt(CURLOPT_URL, t.URL.c_str());
  setopt(CURLOPT_PROTOCOLS_STR, "http,https");
  setopt(CURLOPT_NOSIGNAL, 1L);
  // A cancelled transfer must not wait for curl's resolver thread to finish.
  setopt(CURLOPT_QUICK_EXIT, 1L);
  // Proxy variables of the environment are never honoured.
  setopt(CURLOPT_PROXY, "");
  setopt(CURLOPT_IPRESOLVE, o.Family == 6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
  setopt(CURLOPT_FOLLOWLOCATION, 0L);
  setopt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.ConnectTimeout.count()));
  setopt(CURLOPT_TCP_KEEPALIVE, 1L);
  setopt(CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.KeepAlive.count()));
  setopt(CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.KeepAlive.count()));
  setopt(CURLOPT_MAXAGE_CONN, static_cast<long>(o.IdleTimeout.count()));
  setopt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  setopt(CURLOPT_HTTP_VERSION,
         static_cast<long>(o.HTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  if (h.Multiplex) setopt(CURLOPT_PIPEWAIT, 1L);
  if (p.ReceiveBuffer > 0) {
    // curl takes 1 KiB to 10 MiB.
    auto size = std::clamp<std::size_t>(p.ReceiveBuffer, 1024, 10 * 1024 * 1024);
    setopt(CURLOPT_BUFFERSIZE, static_cast<long>(size));
  }
  if (p.SendBuffer > 0) {
    // curl takes 16 KiB to 2 MiB.
    auto size = std::clamp<std::size_t>(p.SendBuffer, 16 * 1024, 2 * 1024 * 1024);
    setopt(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(size));
  }
  // libcurl does not read these itself; they replace the system store when set.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) setopt(CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) setopt(CURLOPT_CAPATH, d);
  setopt(CURLOPT_SOCKOPTFUNCTION, onSocket);
  setopt(CURLOPT_SOCKOPTDATA, static_cast<void*>(&h));
  if (p.OwnConnection || p.TCPCounters || h.OwnConnections) {
    setopt(CURLOPT_FRESH_CONNECT, 1L);
    setopt(CURLOPT_FORBID_REUSE, 1L);
  }
  if (p.TCPCounters) {
    h.TCP = p.TCPCounters;
    setopt(CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    setopt(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&h));
  }
  setopt(CURLOPT_HEADERFUNCTION, onHeader);
  setopt(CURLOPT_HEADERDATA, static_cast<void*>(&h));
  setopt(CURLOPT_WRITEFUNCTION, onBody);
  setopt(CURLOPT_WRITEDATA, static_cast<void*>(&h));
  if (!t.ConnectTo.empty()) {
    h.ConnectToList.reset(curl_slist_append(nullptr, t.ConnectTo.c_str()));
    if (!h.ConnectToList) return Fail(Errc::kOther, "out of memory");
    setopt(CURLOPT_CONNECT_TO, h.ConnectToList.get());
  }
  if (auto rem = h.Ctx->Remaining()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rem + kCurlTimeoutSlack);
    setopt(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(ms.count(), 1)));
  }

  // Methods: GET and HEAD have their own switches; a body goes through the upload path
  // whatever the method, so it can be pulled from a source of unannounced length.
  const bool has_body = p.Body && *p.Body;
  bool empty_body = false;
  if (!has_body && (p.Method == "POST" || p.Method == "PUT" || p.Method == "PATCH"))
    empty_body = true;  // announced as Content-Length: 0
  if (has_body || empty_body) {
    setopt(CURLOPT_UPLOAD, 1L);
    if (has_body) {
      h.Body = p.Body;
      setopt(CURLOPT_READFUNCTION, onRead);
      setopt(CURLOPT_READDATA, static_cast<void*>(&h));
      if (p.ContentLength) setopt(CURLOPT_INFILESIZE_LARGE, curl_off_t{*p.ContentLength});
    } else {
      setopt(CURLOPT_INFILESIZE_LARGE, curl_off_t{0});
    }
    if (p.Method != "PUT") setopt(CURLOPT_CUSTOMREQUEST, p.Method.c_str());
  } else if (p.Method == "HEAD") {
    setopt(CURLOPT_NOBODY, 1L);
  } else if (p.Method != "GET") {
    setopt(CURLOPT_CUSTOMREQUEST, p.Method.c_str());
  }
  h.BodyReplayable = !has_body;

  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  };
  bool ok = true;
  for (const auto& hd : p.Headers) {
    // "Name;" is curl's way to send a field with an empty value ("Name:" would remove it).
    ok = ok && add(hd.Value.empty() ? hd.Name + ";" : hd.Name + ": " + hd.Value);
  }
  // curl adds "Accept: */*" by itself, and "Expect: 100-continue" to bodies; neither is ours.
  if (!findHeader(p.Headers, "Accept")) ok = ok && add("Accept:");
  if (has_body && !findHeader(p.Headers, "Expect")) ok = ok && add("Expect:");
  if (!t.HostField.empty() && !findHeader(p.Headers, "Host"))
    ok = ok && add("Host: " + t.HostField);
  h.HeaderList.reset(list);
  if (!ok) return Fail(Errc::kOther, "out of memory");
  setopt(CURLOPT_HTTPHEADER, h.HeaderList.get());
  if (!findHeader(p.Headers, "Accept-Encoding")) {
    // Ask for gzip and decode it; a request that names encodings itself gets the raw body.
    setopt(CURLOPT_ACCEPT_ENCODING, "gzip");
    h.AskedGzip = true;
  }
  return setopt.Outcome();
}

// Drops the credentials of a request when a redirect leaves its host.
void dropSensitiveHeaders(std::vector<Header>& hs) {
  std::erase_if(hs, [](const Header& h) {
    return AsciiEqualsIgnoreCase(h.Name, "Authorization") ||
           AsciiEqualsIgnoreCase(h.Name, "Www-Authenticate") ||
           AsciiEqualsIgnoreCase(h.Name, "Cookie") || AsciiEqualsIgnoreCase(h.Name, "Cookie2");
  });
}

std::string hostAddressOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  return u ? std::string(u->host_address()) : std::string();
}

}  // namespace

Result<Response> Client::Do(const Ctx& ctx, const Request& req, const BodySink& sink) {
  // The client's own time-out bounds the whole request, redirects and body included.
  Ctx op = options_.Timeout.count() > 0 ? Context::WithTimeout(ctx, options_.Timeout)
                                        : Context::WithCancel(ctx);
  ScopedCancel release(op);

  HopPlan plan{req.Method,     req.URL,           req.Headers,
               &req.Body,      req.ContentLength, req.ReceiveBuffer,
               req.SendBuffer, req.OwnConnection, req.TCPCounters};
  for (int redirects = 0;; ++redirects) {
    auto target = resolveTarget(options_, plan.URL);
    if (!target) return std::unexpected(wrapError(plan.Method, plan.URL, target.error()));

    Driver::Loop* d = driver_->loop_.get();
    Hop hop;
    hop.Options = &options_;
    hop.Connections = &connections_;
    hop.Multiplex = driver_->options_.Multiplex;
    hop.OwnConnections = own_connections_;
    hop.ID = d->NextID.fetch_add(1, std::memory_order_relaxed);
    hop.Ctx = op;
    hop.Method = plan.Method;
    hop.URL = plan.URL;
    hop.Sink = &sink;
    if (auto r = prepare(hop, options_, plan, *target); !r)
      return std::unexpected(wrapError(plan.Method, plan.URL, r.error()));

    auto fut = hop.Done.get_future();
    std::uint64_t id = hop.ID;
    OnDoneRegistration watch = op->OnDone([d, id] { d->Cancel(id); });
    auto submitted = d->Submit(&hop);
    if (submitted) fut.wait();
    watch.Reset();
    if (!submitted) return std::unexpected(wrapError(plan.Method, plan.URL, submitted.error()));

    if (hop.Error) {
      Error e = *hop.Error;
      if (e.Code == Errc::kDeadline && !ctx->Done())
        e.Message = "request timed out (client time-out exceeded)";
      e = wrapError(plan.Method, plan.URL, e);
      if (!hop.HeadReady || hop.Redirect != RedirectKind::kNone) return std::unexpected(e);
      Response r;
      static_cast<ResponseHead&>(r) = std::move(hop.Head);
      r.BodyError = std::move(e);
      r.BodyBytes = hop.BodyBytes;
      return r;
    }
    if (hop.Redirect == RedirectKind::kNone) {
      Response r;
      static_cast<ResponseHead&>(r) = std::move(hop.Head);
      r.Stopped = hop.Stopped;
      r.BodyBytes = hop.BodyBytes;
      return r;
    }
    if (redirects >= options_.MaxRedirects)
      return std::unexpected(wrapError(
          plan.Method, plan.URL,
          Error{Errc::kNetwork,
                "stopped after " + std::to_string(options_.MaxRedirects) + " redirects"}));

    // Next hop: the Location resolved against the URL that answered.
    auto base = boost::urls::parse_uri(plan.URL);
    auto ref = boost::urls::parse_uri_reference(hop.Location);
    if (!base || !ref)
      return std::unexpected(wrapError(
          plan.Method, plan.URL,
          Error{Errc::kParse, "failed to parse Location header \"" + hop.Location + "\""}));
    boost::urls::url next;
    if (auto rr = boost::urls::resolve(*base, *ref, next); !rr)
      return std::unexpected(wrapError(
          plan.Method, plan.URL,
          Error{Errc::kParse, "failed to parse Location header \"" + hop.Location + "\""}));
    next.remove_fragment();
    std::string next_url(next.buffer());
    if (hostAddressOf(next_url) != hostAddressOf(plan.URL)) dropSensitiveHeaders(plan.Headers);
    int st = hop.Head.Status;
    if (st == 301 || st == 302 || st == 303) {
      // These turn everything but GET and HEAD into a body-less GET.
      if (plan.Method != "GET" && plan.Method != "HEAD") plan.Method = "GET";
      plan.Body = nullptr;
      plan.ContentLength.reset();
    }
    plan.URL = std::move(next_url);
  }
}

namespace {

// A request started without a waiting caller: everything its hop points to lives here, and
// it frees itself when the hop has finished.
struct StartedRequest {
  Request Req;
  BodySink Sink;
  Ctx Op;
  OnDoneRegistration Watch;
  Client::DoneFn Done;
  Hop H;
};

// What Do would return for one hop that has finished.
Result<Response> hopResult(Hop& hop, const Ctx& caller, std::string_view method,
                           std::string_view url) {
  if (hop.Error) {
    Error e = *hop.Error;
    if (e.Code == Errc::kDeadline && !caller->Done())
      e.Message = "request timed out (client time-out exceeded)";
    e = wrapError(method, url, e);
    if (!hop.HeadReady) return std::unexpected(e);
    Response r;
    static_cast<ResponseHead&>(r) = std::move(hop.Head);
    r.BodyError = std::move(e);
    r.BodyBytes = hop.BodyBytes;
    return r;
  }
  Response r;
  static_cast<ResponseHead&>(r) = std::move(hop.Head);
  r.Stopped = hop.Stopped;
  r.BodyBytes = hop.BodyBytes;
  return r;
}

}  // namespace

void Client::Start(const Ctx& ctx, Request req, DoneFn done, BodySink sink) {
  auto s = std::make_unique<StartedRequest>();
  s->Req = std::move(req);
  s->Sink = std::move(sink);
  s->Done = std::move(done);
  s->Op = options_.Timeout.count() > 0 ? Context::WithTimeout(ctx, options_.Timeout)
                                       : Context::WithCancel(ctx);
  const Request& q = s->Req;
  auto fail = [&](Error e) {
    s->Op->Cancel();
    s->Done(std::unexpected(wrapError(q.Method, q.URL, std::move(e))));
  };
  auto target = resolveTarget(options_, q.URL);
  if (!target) return fail(target.error());
  HopPlan plan{q.Method,        q.URL,        q.Headers,       &q.Body,      q.ContentLength,
               q.ReceiveBuffer, q.SendBuffer, q.OwnConnection, q.TCPCounters};
  Driver::Loop* d = driver_->loop_.get();
  Hop& hop = s->H;
  hop.Options = &options_;
  hop.Connections = &connections_;
  hop.Multiplex = driver_->options_.Multiplex;
  hop.OwnConnections = own_connections_;
  hop.ID = d->NextID.fetch_add(1, std::memory_order_relaxed);
  hop.Ctx = s->Op;
  hop.Method = q.Method;
  hop.URL = q.URL;
  hop.Sink = &s->Sink;
  if (auto r = prepare(hop, options_, plan, *target); !r) return fail(r.error());
  StartedRequest* raw = s.get();
  const std::uint64_t id = hop.ID;
  hop.Finished = [this, raw, id, caller = ctx] {
    std::unique_ptr<StartedRequest> own(raw);
    own->Watch.Reset();
    own->Op->Cancel();
    Result<Response> r = hopResult(own->H, caller, own->Req.Method, own->Req.URL);
    DoneFn fn = std::move(own->Done);
    own.reset();
    fn(std::move(r));
    // Last: the destructor may return (and the client go) once this one is out of the list.
    std::lock_guard lk(started_mu_);
    started_.erase(id);
    if (started_.empty()) started_cv_.notify_all();
  };
  {
    std::lock_guard lk(started_mu_);
    started_.emplace(id, s->Op);
  }
  s->Watch = s->Op->OnDone([d, id] { d->Cancel(id); });
  if (auto submitted = d->Submit(&hop); !submitted) {
    s->Watch.Reset();
    hop.Finished = nullptr;
    {
      std::lock_guard lk(started_mu_);
      started_.erase(id);
    }
    return fail(submitted.error());
  }
  (void)s.release();  // the hop's end frees it
}

Result<std::pair<Response, std::string>> Fetch(const Ctx& ctx, Client& client, const Request& req,
                                               std::size_t limit) {
  std::string body;
  bool over = false;
  auto r = client.Do(ctx, req, [&](const ResponseHead&, std::span<const char> b) {
    if (limit && body.size() + b.size() > limit) {
      over = true;
      return Flow::kStop;
    }
    body.append(b.data(), b.size());
    return Flow::kContinue;
  });
  if (!r) return std::unexpected(r.error());
  if (over) return Fail(Errc::kLimit, "response body too large");
  if (r->BodyError) return std::unexpected(*r->BodyError);
  return std::pair<Response, std::string>{std::move(*r), std::move(body)};
}

}  // namespace tarnvale::platform::fetch
