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
    if (AsciiEqualsIgnoreCase(h.name, name)) return &h;
  return nullptr;
}

// "GET" -> "Get": the operation word of an error text.
std::string opWord(std::string_view method) {
  std::string s(method);
  for (std::size_t i = 1; i < s.size(); ++i) s[i] = text::AsciiLower(s[i]);
  return s;
}

Error wrapError(std::string_view method, std::string_view url, Error e) {
  e.message = opWord(method) + " \"" + std::string(url) + "\": " + e.message;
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
  std::string url;         // what curl fetches
  std::string connect_to;  // one CURLOPT_CONNECT_TO entry, or empty
  std::string host_field;  // a Host header to send, or empty (curl derives it)
  bool https = false;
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
  t.https = scheme == "https";
  std::string port = u.has_port() && !u.port().empty() ? std::string(u.port())
                                                       : std::string(t.https ? "443" : "80");
  t.url = std::string(raw);
  const std::string& name = o.server_name;
  if (name.empty()) return t;
  if (host == name) {
    // Only the exact name is pinned; curl's own CONNECT_TO match ignores case, so the entry
    // is made per request instead of once per client.
    if (!o.pin_address.empty())
      t.connect_to = name + ":" + port + ":" + bracketed(o.pin_address) + ":" + port;
    return t;
  }
  if (!t.https) return t;
  // The TLS name must be server_name although the URL names another host: address the
  // request to server_name (so curl presents and verifies it), send the connection where the
  // URL's host points, and keep the URL's authority in Host.
  t.host_field = std::string(u.encoded_host_and_port());
  t.connect_to = name + ":" + port + ":" + bracketed(host) + ":" + port;
  u.set_host_name(name);
  t.url = std::string(u.buffer());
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

Errc ErrcOf(CURLMcode) { return Errc::kOther; }

Result<void> Check(CURLcode code, std::string_view what) {
  if (code == CURLE_OK) return {};
  return Fail(ErrcOf(code), std::string(what) + ": " + curl_easy_strerror(code));
}

Result<void> Check(CURLMcode code, std::string_view what) {
  if (code == CURLM_OK) return {};
  return Fail(ErrcOf(code), std::string(what) + ": " + curl_multi_strerror(code));
}

namespace {
std::atomic<bool> multi_init_fails{false};
}  // namespace

void SetMultiInitFailsForTest(bool fails) { multi_init_fails.store(fails); }

}  // namespace internal

// --- Request / ResponseHead -------------------------------------------------------------

void Request::SetHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const Header& h) { return AsciiEqualsIgnoreCase(h.name, name); });
  headers.push_back(Header{std::string(name), std::string(value)});
}

std::string_view Request::GetHeader(std::string_view name) const {
  const Header* h = findHeader(headers, name);
  return h ? std::string_view(h->value) : std::string_view();
}

bool Request::HasHeader(std::string_view name) const {
  return findHeader(headers, name) != nullptr;
}

std::string_view ResponseHead::GetHeader(std::string_view name) const {
  const Header* h = findHeader(headers, name);
  return h ? std::string_view(h->value) : std::string_view();
}

bool ResponseHead::HasHeader(std::string_view name) const {
  return findHeader(headers, name) != nullptr;
}

Result<Request> NewRequest(std::string_view method, std::string_view url) {
  if (!isHTTPToken(method))
    return Fail(Errc::kParse, "net/http: invalid method \"" + std::string(method) + "\"");
  if (!boost::urls::parse_uri_reference(url))
    return Fail(Errc::kParse, "parse \"" + std::string(url) + "\": invalid URL");
  Request r;
  r.method = std::string(method);
  r.url = std::string(url);
  return r;
}

// --- One hop: a single curl transfer ----------------------------------------------------

namespace {

struct Hop {
  // Set by the caller before submission.
  const ClientOptions* options = nullptr;
  std::atomic<std::int64_t>* connections = nullptr;
  std::uint64_t id = 0;
  Ctx ctx;
  std::string method;
  std::string url;  // as the caller sees it (for errors and ResponseHead::url)
  const BodySource* body = nullptr;
  const BodySink* sink = nullptr;
  TCPCounters* tcp = nullptr;
  bool asked_gzip = false;
  bool body_replayable = true;  // no body, so a 307/308 may be followed
  CurlSlist header_list;
  CurlSlist connect_to_list;
  char errbuf[CURL_ERROR_SIZE] = {};
  CurlEasy easy;  // declared last: cleaned up before the lists and buffer it points to

  // Written on the client's thread; read by the caller after `done`.
  ResponseHead head;
  bool head_ready = false;
  bool in_block = false;  // between a status line and its blank line
  int block_status = 0;
  std::vector<Header> block_headers;
  RedirectKind redirect = RedirectKind::kNone;
  std::string location;
  std::int64_t drained = 0;
  bool drain_cut = false;
  std::int64_t body_bytes = 0;
  bool stopped = false;
  std::optional<Error> error;  // the hop's failure, before or after the head
  std::optional<Error> socket_error;
  std::optional<Error> source_error;
  std::promise<void> done;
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
  if (h.head_ready) return;
  h.head_ready = true;
  long code = 0;
  curl_easy_getinfo(h.easy.get(), CURLINFO_RESPONSE_CODE, &code);
  long version = 0;
  curl_easy_getinfo(h.easy.get(), CURLINFO_HTTP_VERSION, &version);
  h.head.status = static_cast<int>(code);
  h.head.http_version = version == CURL_HTTP_VERSION_2_0   ? 20
                        : version == CURL_HTTP_VERSION_1_0 ? 10
                        : version == CURL_HTTP_VERSION_3   ? 30
                                                           : 11;
  h.head.url = h.url;
  h.head.headers = std::move(h.block_headers);
  if (h.asked_gzip) {
    const Header* enc = findHeader(h.head.headers, "Content-Encoding");
    if (enc && AsciiEqualsIgnoreCase(trim(enc->value), "gzip")) {
      // curl decodes the body but leaves the headers of the coded form in place.
      std::erase_if(h.head.headers, [](const Header& x) {
        return AsciiEqualsIgnoreCase(x.name, "Content-Encoding") ||
               AsciiEqualsIgnoreCase(x.name, "Content-Length");
      });
    }
  }
  if (followable(h.head.status, h.body_replayable)) {
    const Header* loc = findHeader(h.head.headers, "Location");
    if (loc && !loc->value.empty()) {
      h.redirect = RedirectKind::kFollow;
      h.location = loc->value;
    }
  }
}

extern "C" size_t onHeader(char* data, size_t size, size_t n, void* p) {
  Hop& h = *static_cast<Hop*>(p);
  std::size_t len = size * n;
  if (h.head_ready) return len;  // trailers
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    h.in_block = true;
    h.block_headers.clear();
    auto sp = line.find(' ');
    h.block_status = sp == std::string_view::npos
                         ? 0
                         : text::LeadingInt<int>(line.substr(sp + 1, 3)).value_or(0);
    return len;
  }
  if (trim(line).empty()) {
    // End of one header block; 1xx blocks are interim and another block follows.
    if (h.in_block && !(h.block_status >= 100 && h.block_status < 200)) finalizeHead(h);
    h.in_block = false;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  h.block_headers.push_back(
      Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return len;
}

extern "C" size_t onBody(char* data, size_t size, size_t n, void* p) {
  Hop& h = *static_cast<Hop*>(p);
  std::size_t len = size * n;
  finalizeHead(h);
  if (h.redirect != RedirectKind::kNone) {
    h.drained += static_cast<std::int64_t>(len);
    if (h.drained > kRedirectDrainLimit) {
      h.drain_cut = true;
      return 0;
    }
    return len;
  }
  h.body_bytes += static_cast<std::int64_t>(len);
  if (h.sink && *h.sink && (*h.sink)(h.head, std::span<const char>(data, len)) == Flow::kStop) {
    h.stopped = true;
    return 0;  // any short count ends the transfer
  }
  return len;
}

extern "C" size_t onRead(char* buf, size_t size, size_t n, void* p) {
  Hop& h = *static_cast<Hop*>(p);
  auto r = (*h.body)(std::span<char>(buf, size * n));
  if (!r) {
    h.source_error = r.error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

Error errnoError(std::string_view what, int err) {
  return Error{Errc::kNetwork, std::string(what) + ": " + std::strerror(err)};
}

// Runs on every new socket before it connects: IPv4 only, then the mark, then the source
// address, so a failed mark or bind fails this connection attempt.
extern "C" int onSocket(void* p, curl_socket_t fd, curlsocktype purpose) {
  Hop& h = *static_cast<Hop*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  h.connections->fetch_add(1, std::memory_order_relaxed);
  int domain = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
    h.socket_error = errnoError("getsockopt", errno);
    return CURL_SOCKOPT_ERROR;
  }
  if (domain != AF_INET) {
    h.socket_error = Error{Errc::kNetwork, "dial tcp4: address is not IPv4"};
    return CURL_SOCKOPT_ERROR;
  }
  const ClientOptions& o = *h.options;
  if (o.mark) {
    std::uint32_t mark = *o.mark;
    if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      h.socket_error = errnoError("setsockopt SO_MARK", errno);
      return CURL_SOCKOPT_ERROR;
    }
  }
  if (o.local_address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, o.local_address->data(), 4);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      h.socket_error = errnoError("bind", errno);
      return CURL_SOCKOPT_ERROR;
    }
  }
  return CURL_SOCKOPT_OK;
}

// Runs when curl closes one of the hop's sockets; only set for hops that collect counters,
// whose connections are never pooled, so the hop is still alive whenever curl closes them.
extern "C" int onCloseSocket(void* p, curl_socket_t fd) {
  Hop& h = *static_cast<Hop*>(p);
  tcp_info ti{};
  socklen_t len = sizeof ti;
  // An older kernel's shorter answer lacks the data segment count; the socket then adds
  // nothing rather than a made-up figure.
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 &&
      len >= offsetof(tcp_info, tcpi_data_segs_out) + sizeof ti.tcpi_data_segs_out) {
    *h.tcp += TCPCounters{ti.tcpi_data_segs_out, ti.tcpi_total_retrans};
  }
  return ::close(fd);
}

// The failure of a finished hop, worded from what went wrong first.
Error hopError(Hop& h, CURLcode c) {
  if (h.socket_error) return *h.socket_error;
  if (h.source_error) return *h.source_error;
  if (h.ctx->Done()) return h.ctx->Err();
  std::string text = h.errbuf[0] ? std::string(h.errbuf) : std::string(curl_easy_strerror(c));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return Error{internal::ErrcOf(c), std::move(text)};
}

}  // namespace

// --- The client's thread ----------------------------------------------------------------

struct Client::Driver {
  CurlMulti multi;      // null when curl_multi_init failed
  std::jthread thread;  // not joinable when it could not be started
  std::atomic<std::int64_t> connections{0};
  std::atomic<std::uint64_t> next_id{1};

  std::mutex mu;
  std::vector<Hop*> pending;           // guarded by mu
  std::vector<std::uint64_t> cancels;  // guarded by mu
  bool stop = false;                   // guarded by mu
  // Guarded by mu; set once the client cannot run requests (no multi handle, no thread, a
  // multi handle that failed): every request fails with it from then on, instead of waiting
  // for a loop that no longer runs.
  std::optional<Error> broken;

  std::unordered_map<std::uint64_t, Hop*> active;  // the client's thread only
  std::optional<Error> fault;                      // the client's thread only: first multi failure

  // Records the first failure of a multi call; the loop stops after the step that saw it.
  bool check(CURLMcode code, std::string_view what) {
    auto r = internal::Check(code, what);
    if (!r && !fault) fault = r.error();
    return r.has_value();
  }

  // A failed wake-up costs latency only: the loop's poll returns within a second anyway.
  void wake() { (void)internal::Check(curl_multi_wakeup(multi.get()), "curl_multi_wakeup"); }

  // Hands `h` to the client's thread; fails, leaving `h` untouched, when the client is broken.
  Result<void> submit(Hop* h) {
    {
      std::lock_guard lk(mu);
      if (broken) return std::unexpected(*broken);
      pending.push_back(h);
    }
    wake();
    return {};
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard lk(mu);
      if (broken) return;  // every request it had was failed already
      cancels.push_back(id);
    }
    wake();
  }

  void finish(Hop* h, std::optional<Error> err) {
    if (err) {
      h->error = std::move(err);
    }
    h->done.set_value();
  }

  void complete(Hop* h, CURLcode code) {
    check(curl_multi_remove_handle(multi.get(), h->easy.get()), "curl_multi_remove_handle");
    active.erase(h->id);
    if (h->stopped) return finish(h, std::nullopt);
    if (h->redirect != RedirectKind::kNone && (code == CURLE_OK || h->drain_cut))
      return finish(h, std::nullopt);
    if (code == CURLE_OK) {
      finalizeHead(*h);  // a body-less answer never reached the write callback
      return finish(h, std::nullopt);
    }
    finish(h, hopError(*h, code));
  }

  // Fails every request the loop holds or has been handed with `err`, and every later one.
  void failAll(const Error& err) {
    std::vector<Hop*> left;
    {
      std::lock_guard lk(mu);
      if (!broken) broken = err;
      left.swap(pending);
    }
    for (auto& [id, h] : active) {
      // Already failing: a refused removal changes nothing for the caller, whose cleanup of
      // the easy handle detaches it in any case.
      (void)internal::Check(curl_multi_remove_handle(multi.get(), h->easy.get()),
                            "curl_multi_remove_handle");
      finish(h, err);
    }
    active.clear();
    for (Hop* h : left) finish(h, err);
  }

  // The thread's body: when the loop breaks (out of memory), every request waiting on it
  // fails and later ones fail at once, instead of waiting forever.
  void runGuarded() {
    try {
      run();
      return;
    } catch (const std::exception&) {
    }
    failAll(Error{Errc::kOther, "client failed"});
  }

  void run() {
    for (;;) {
      std::vector<Hop*> adds;
      std::vector<std::uint64_t> cuts;
      {
        std::lock_guard lk(mu);
        if (stop) break;
        adds.swap(pending);
        cuts.swap(cancels);
      }
      for (Hop* h : adds) {
        if (h->ctx->Done()) {
          finish(h, h->ctx->Err());
          continue;
        }
        // A refused handle fails its own request only.
        if (auto r = internal::Check(curl_multi_add_handle(multi.get(), h->easy.get()),
                                     "curl_multi_add_handle");
            !r) {
          finish(h, r.error());
          continue;
        }
        active.emplace(h->id, h);
      }
      for (std::uint64_t id : cuts) {
        auto it = active.find(id);
        if (it == active.end()) continue;  // already finished
        Hop* h = it->second;
        check(curl_multi_remove_handle(multi.get(), h->easy.get()), "curl_multi_remove_handle");
        active.erase(it);
        finish(h, h->ctx->Err());
      }
      int running = 0;
      check(curl_multi_perform(multi.get(), &running), "curl_multi_perform");
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        void* priv = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
        complete(static_cast<Hop*>(priv), m->data.result);
      }
      if (!fault) check(curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr), "curl_multi_poll");
      // A multi handle that failed once is not trusted again; polling it could spin.
      if (fault) return failAll(*fault);
    }
    failAll(Error{Errc::kOther, "client closed"});
  }
};

std::shared_ptr<Client> Client::New(ClientOptions options) {
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  globalInit();
  driver_ = std::make_unique<Driver>();
  Driver& d = *driver_;
  if (!internal::multi_init_fails.load()) d.multi.reset(curl_multi_init());
  if (!d.multi) {
    // No thread is started: every request fails at once (see submit).
    d.broken = Error{Errc::kOther, "curl_multi_init failed"};
    return;
  }
  CURLM* m = d.multi.get();
  const long pipelining = options_.multiplex ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING;
  for (auto set : {
           internal::Check(curl_multi_setopt(m, CURLMOPT_MAXCONNECTS,
                                             static_cast<long>(options_.max_idle_connections)),
                           "curl_multi_setopt CURLMOPT_MAXCONNECTS"),
           internal::Check(curl_multi_setopt(m, CURLMOPT_PIPELINING, pipelining),
                           "curl_multi_setopt CURLMOPT_PIPELINING"),
       }) {
    if (!set) {
      d.broken = set.error();  // no thread either
      return;
    }
  }
  // Without its thread the client exists but every request fails (see submit).
  if (auto t = StartThread("tv-fetch", [&d] { d.runGuarded(); })) {
    d.thread = std::move(*t);
  } else {
    d.broken = t.error();
  }
}

Client::~Client() {
  if (!driver_->thread.joinable()) return;
  {
    std::lock_guard lk(driver_->mu);
    driver_->stop = true;
  }
  driver_->wake();
  driver_->thread.join();
}

std::int64_t Client::ConnectionsOpened() const {
  return driver_->connections.load(std::memory_order_relaxed);
}

namespace {

struct HopPlan {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  const BodySource* body = nullptr;
  std::optional<std::int64_t> content_length;
  std::size_t receive_buffer = 0;
  TCPCounters* tcp_counters = nullptr;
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
  h.easy.reset(curl_easy_init());
  CURL* e = h.easy.get();
  if (!e) return Fail(Errc::kOther, "curl_easy_init failed");
  EasyOptions setopt(e);
  setopt(CURLOPT_PRIVATE, static_cast<void*>(&h));
  setopt(CURLOPT_ERRORBUFFER, h.errbuf);
  setopt(CURLOPT_URL, t.url.c_str());
  setopt(CURLOPT_PROTOCOLS_STR, "http,https");
  setopt(CURLOPT_NOSIGNAL, 1L);
  // A cancelled transfer must not wait for curl's resolver thread to finish.
  setopt(CURLOPT_QUICK_EXIT, 1L);
  // Proxy variables of the environment are never honoured.
  setopt(CURLOPT_PROXY, "");
  setopt(CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  setopt(CURLOPT_FOLLOWLOCATION, 0L);
  setopt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  setopt(CURLOPT_TCP_KEEPALIVE, 1L);
  setopt(CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keep_alive.count()));
  setopt(CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keep_alive.count()));
  setopt(CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_timeout.count()));
  setopt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  setopt(CURLOPT_HTTP_VERSION,
         static_cast<long>(o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  if (o.multiplex) setopt(CURLOPT_PIPEWAIT, 1L);
  if (p.receive_buffer > 0) {
    // curl takes 1 KiB to 10 MiB.
    auto size = std::clamp<std::size_t>(p.receive_buffer, 1024, 10 * 1024 * 1024);
    setopt(CURLOPT_BUFFERSIZE, static_cast<long>(size));
  }
  // libcurl does not read these itself; they replace the system store when set.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) setopt(CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) setopt(CURLOPT_CAPATH, d);
  setopt(CURLOPT_SOCKOPTFUNCTION, onSocket);
  setopt(CURLOPT_SOCKOPTDATA, static_cast<void*>(&h));
  if (p.tcp_counters) {
    h.tcp = p.tcp_counters;
    setopt(CURLOPT_FRESH_CONNECT, 1L);
    setopt(CURLOPT_FORBID_REUSE, 1L);
    setopt(CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    setopt(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&h));
  }
  setopt(CURLOPT_HEADERFUNCTION, onHeader);
  setopt(CURLOPT_HEADERDATA, static_cast<void*>(&h));
  setopt(CURLOPT_WRITEFUNCTION, onBody);
  setopt(CURLOPT_WRITEDATA, static_cast<void*>(&h));
  if (!t.connect_to.empty()) {
    h.connect_to_list.reset(curl_slist_append(nullptr, t.connect_to.c_str()));
    if (!h.connect_to_list) return Fail(Errc::kOther, "out of memory");
    setopt(CURLOPT_CONNECT_TO, h.connect_to_list.get());
  }
  if (auto rem = h.ctx->Remaining()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rem + kCurlTimeoutSlack);
    setopt(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(ms.count(), 1)));
  }

  // Methods: GET and HEAD have their own switches; a body goes through the upload path
  // whatever the method, so it can be pulled from a source of unannounced length.
  const bool has_body = p.body && *p.body;
  bool empty_body = false;
  if (!has_body && (p.method == "POST" || p.method == "PUT" || p.method == "PATCH"))
    empty_body = true;  // announced as Content-Length: 0
  if (has_body || empty_body) {
    setopt(CURLOPT_UPLOAD, 1L);
    if (has_body) {
      h.body = p.body;
      setopt(CURLOPT_READFUNCTION, onRead);
      setopt(CURLOPT_READDATA, static_cast<void*>(&h));
      if (p.content_length) setopt(CURLOPT_INFILESIZE_LARGE, curl_off_t{*p.content_length});
    } else {
      setopt(CURLOPT_INFILESIZE_LARGE, curl_off_t{0});
    }
    if (p.method != "PUT") setopt(CURLOPT_CUSTOMREQUEST, p.method.c_str());
  } else if (p.method == "HEAD") {
    setopt(CURLOPT_NOBODY, 1L);
  } else if (p.method != "GET") {
    setopt(CURLOPT_CUSTOMREQUEST, p.method.c_str());
  }
  h.body_replayable = !has_body;

  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  };
  bool ok = true;
  for (const auto& hd : p.headers) {
    // "Name;" is curl's way to send a field with an empty value ("Name:" would remove it).
    ok = ok && add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  // curl adds "Accept: */*" by itself, and "Expect: 100-continue" to bodies; neither is ours.
  if (!findHeader(p.headers, "Accept")) ok = ok && add("Accept:");
  if (has_body && !findHeader(p.headers, "Expect")) ok = ok && add("Expect:");
  if (!t.host_field.empty() && !findHeader(p.headers, "Host"))
    ok = ok && add("Host: " + t.host_field);
  h.header_list.reset(list);
  if (!ok) return Fail(Errc::kOther, "out of memory");
  setopt(CURLOPT_HTTPHEADER, h.header_list.get());
  if (!findHeader(p.headers, "Accept-Encoding")) {
    // Ask for gzip and decode it; a request that names encodings itself gets the raw body.
    setopt(CURLOPT_ACCEPT_ENCODING, "gzip");
    h.asked_gzip = true;
  }
  return setopt.Outcome();
}

// Drops the credentials of a request when a redirect leaves its host.
void dropSensitiveHeaders(std::vector<Header>& hs) {
  std::erase_if(hs, [](const Header& h) {
    return AsciiEqualsIgnoreCase(h.name, "Authorization") ||
           AsciiEqualsIgnoreCase(h.name, "Www-Authenticate") ||
           AsciiEqualsIgnoreCase(h.name, "Cookie") || AsciiEqualsIgnoreCase(h.name, "Cookie2");
  });
}

std::string hostAddressOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  return u ? std::string(u->host_address()) : std::string();
}

}  // namespace

Result<Response> Client::Do(const Ctx& ctx, const Request& req, const BodySink& sink) {
  // The client's own time-out bounds the whole request, redirects and body included.
  Ctx op = options_.timeout.count() > 0 ? Context::WithTimeout(ctx, options_.timeout)
                                        : Context::WithCancel(ctx);
  ScopedCancel release(op);

  HopPlan plan{req.method,         req.url,         req.headers, &req.body, req.content_length,
               req.receive_buffer, req.tcp_counters};
  for (int redirects = 0;; ++redirects) {
    auto target = resolveTarget(options_, plan.url);
    if (!target) return std::unexpected(wrapError(plan.method, plan.url, target.error()));

    Hop hop;
    hop.options = &options_;
    hop.connections = &driver_->connections;
    hop.id = driver_->next_id.fetch_add(1, std::memory_order_relaxed);
    hop.ctx = op;
    hop.method = plan.method;
    hop.url = plan.url;
    hop.sink = &sink;
    if (auto r = prepare(hop, options_, plan, *target); !r)
      return std::unexpected(wrapError(plan.method, plan.url, r.error()));

    auto fut = hop.done.get_future();
    Driver* d = driver_.get();
    std::uint64_t id = hop.id;
    OnDoneRegistration watch = op->OnDone([d, id] { d->cancel(id); });
    auto submitted = d->submit(&hop);
    if (submitted) fut.wait();
    watch.Reset();
    if (!submitted) return std::unexpected(wrapError(plan.method, plan.url, submitted.error()));

    if (hop.error) {
      Error e = *hop.error;
      if (e.code == Errc::kDeadline && !ctx->Done())
        e.message = "request timed out (client time-out exceeded)";
      e = wrapError(plan.method, plan.url, e);
      if (!hop.head_ready || hop.redirect != RedirectKind::kNone) return std::unexpected(e);
      Response r;
      static_cast<ResponseHead&>(r) = std::move(hop.head);
      r.body_error = std::move(e);
      r.body_bytes = hop.body_bytes;
      return r;
    }
    if (hop.redirect == RedirectKind::kNone) {
      Response r;
      static_cast<ResponseHead&>(r) = std::move(hop.head);
      r.stopped = hop.stopped;
      r.body_bytes = hop.body_bytes;
      return r;
    }
    if (redirects >= options_.max_redirects)
      return std::unexpected(wrapError(
          plan.method, plan.url,
          Error{Errc::kNetwork,
                "stopped after " + std::to_string(options_.max_redirects) + " redirects"}));

    // Next hop: the Location resolved against the URL that answered.
    auto base = boost::urls::parse_uri(plan.url);
    auto ref = boost::urls::parse_uri_reference(hop.location);
    if (!base || !ref)
      return std::unexpected(wrapError(
          plan.method, plan.url,
          Error{Errc::kParse, "failed to parse Location header \"" + hop.location + "\""}));
    boost::urls::url next;
    if (auto rr = boost::urls::resolve(*base, *ref, next); !rr)
      return std::unexpected(wrapError(
          plan.method, plan.url,
          Error{Errc::kParse, "failed to parse Location header \"" + hop.location + "\""}));
    next.remove_fragment();
    std::string next_url(next.buffer());
    if (hostAddressOf(next_url) != hostAddressOf(plan.url)) dropSensitiveHeaders(plan.headers);
    int st = hop.head.status;
    if (st == 301 || st == 302 || st == 303) {
      // These turn everything but GET and HEAD into a body-less GET.
      if (plan.method != "GET" && plan.method != "HEAD") plan.method = "GET";
      plan.body = nullptr;
      plan.content_length.reset();
    }
    plan.url = std::move(next_url);
  }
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
  if (r->body_error) return std::unexpected(*r->body_error);
  return std::pair<Response, std::string>{std::move(*r), std::move(body)};
}

}  // namespace tarnvale::platform::fetch
