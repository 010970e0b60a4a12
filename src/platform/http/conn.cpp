// One connection: reading requests with Beast's parser, running the handler, writing the
// response. The only translation unit of the layer that includes Beast (slow to compile).
//
// Blocking I/O on a thread per connection. Asio's blocking sockets ignore SO_RCVTIMEO and
// beast::tcp_stream's time-outs apply to asynchronous calls only, so the read, write and idle
// deadlines live in DeadlineStream: a non-blocking fd plus poll.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "platform/http/detail.hpp"

namespace tarnvale::platform::http::detail {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

constexpr std::size_t kBufferSize = 4096;           // body bytes held before the header goes out
constexpr std::size_t kReadBufferSize = 64 * 1024;  // one read from the socket
// Beast's parser holds a chunk-size line, and the last chunk with its trailer section, whole in
// the read buffer before it parses them, and bounds neither.
constexpr std::size_t kMaxChunkLine = 4 * 1024;
constexpr std::size_t kMaxTrailer = 8 * 1024;
constexpr std::uint64_t kMaxDrain = 256 * 1024;  // unread request body we still swallow
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr int kMaxIov = 256;

// ---------------------------------------------------------------------------------------------
// DeadlineStream: Beast's SyncReadStream and SyncWriteStream over a non-blocking socket.

class DeadlineStream {
 public:
  explicit DeadlineStream(int fd) : fd_(fd) {}

  void set_read_deadline(Clock::time_point t) { rd_ = t; }
  void set_write_deadline(Clock::time_point t) { wr_ = t; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    iovec iov[kMaxIov];
    int n = toIovec(buffers, iov);
    ec = {};
    if (n == 0) return 0;
    for (;;) {
      ssize_t r = ::readv(fd_, iov, n);
      if (r > 0) return static_cast<std::size_t>(r);
      if (r == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, beast::system_category());
        return 0;
      }
      if (!wait(POLLIN, rd_, ec)) return 0;
    }
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(beast::system_error{ec});
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    iovec iov[kMaxIov];
    int n = toIovec(buffers, iov);
    ec = {};
    if (n == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    for (;;) {
      ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, beast::system_category());
        return 0;
      }
      if (!wait(POLLOUT, wr_, ec)) return 0;
    }
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(beast::system_error{ec});
    return n;
  }

  // Waits for input (or the peer's close) until `deadline`; false on time-out or error.
  bool WaitReadable(Clock::time_point deadline) {
    beast::error_code ec;
    return wait(POLLIN, deadline, ec);
  }

 private:
  template <class BufferSequence>
  static int toIovec(const BufferSequence& buffers, iovec* iov) {
    int n = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && n < kMaxIov; ++it) {
      auto b = *it;
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
      iov[n].iov_len = b.size();
      ++n;
    }
    return n;
  }

  bool wait(short events, Clock::time_point deadline, beast::error_code& ec) {
    for (;;) {
      auto now = Clock::now();
      if (now >= deadline) {
        ec = beast::error::timeout;
        return false;
      }
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX)));
      if (r > 0) return true;  // ready, or an error/hang-up the next call reports
      if (r < 0 && errno != EINTR) {
        ec.assign(errno, beast::system_category());
        return false;
      }
    }
  }

  int fd_;
  Clock::time_point rd_ = Clock::time_point::max();
  Clock::time_point wr_ = Clock::time_point::max();
};

static_assert(beast::is_sync_read_stream<DeadlineStream>::value);
static_assert(beast::is_sync_write_stream<DeadlineStream>::value);

// ---------------------------------------------------------------------------------------------
// Helpers

std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm g{};
  ::gmtime_r(&t, &g);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday % 7],
                g.tm_mday, kMonths[g.tm_mon % 12], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

bool isHttpParseError(const beast::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category();
}

Error readError(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return Error{Errc::kIo, "read: i/o timeout"};
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
      ec == net::error::eof) {
    return Error{Errc::kIo, "unexpected EOF"};
  }
  if (isHttpParseError(ec)) return Error{Errc::kParse, "http: " + ec.message()};
  return Error{Errc::kIo, "read: " + ec.message()};
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A field value may not end the header early.
std::string fieldValue(std::string_view v) {
  std::string out(v);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

std::optional<std::uint64_t> parseLength(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Whether the bytes a chunked body's parser is about to parse at a chunk boundary (the CRLF
// that ends the previous chunk's data, the chunk-size line and, for the last chunk, its trailer
// section) stay within the limits. Incomplete input counts with what is there so far.
bool chunkHeadWithinLimits(std::string_view s) {
  if (s.starts_with("\r\n")) s.remove_prefix(2);
  const auto eol = s.find("\r\n");
  std::string_view line = s.substr(0, eol);
  if (eol == std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > kMaxChunkLine) return false;
  if (eol == std::string_view::npos) return true;
  // Only the last chunk, whose size is all zeros, has a trailer section.
  auto digits = line.substr(0, line.find_first_not_of("0123456789abcdefABCDEF"));
  if (digits.empty() || digits.find_first_not_of('0') != std::string_view::npos) return true;
  std::string_view rest = s.substr(eol + 2);
  if (rest.starts_with("\r\n")) return true;  // no trailer fields
  // The section ends with an empty line; until it comes, everything so far belongs to it
  // (but for a CR that may start that empty line).
  const auto end = rest.find("\r\n\r\n");
  std::size_t section = end != std::string_view::npos ? end + 2
                        : rest.ends_with("\r\n\r")    ? rest.size() - 1
                                                      : rest.size();
  return section <= kMaxTrailer;
}

class ConnWriter;

// ---------------------------------------------------------------------------------------------
// Conn: the connection and the state of the request being served.

class Conn {
 public:
  Conn(int fd, Clock::time_point accepted, std::shared_ptr<const ConnConfig> config)
      : fd_(fd),
        accepted_(accepted),
        config_(std::move(config)),
        header_limit_(static_cast<std::uint32_t>(std::clamp<std::size_t>(
            config_->options.header_limit, 1, std::numeric_limits<std::uint32_t>::max()))),
        stream_(fd),
        // A head that ends in the last read of its limit is the most the buffer must hold.
        buf_(std::size_t{header_limit_} + kReadBufferSize) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      remote_ = SockaddrText(reinterpret_cast<const sockaddr*>(&ss), len);
    }
    len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      local_ = SockaddrText(reinterpret_cast<const sockaddr*>(&ss), len);
    }
  }

  ~Conn() {
    watch_.Stop();
    if (linger_) lingeringClose();
    ::close(fd_);
  }

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Run();

  // For the request and the writer of the exchange in progress.
  Result<std::size_t> ReadBody(std::span<char> out);
  // Called right before the response header goes out. Swallows a small unread body so the
  // connection can serve the next request; false when it cannot be reused.
  bool SettleBody();
  bool WriteBuffers(const std::vector<net::const_buffer>& bufs) {
    beast::error_code ec;
    net::write(stream_, bufs, ec);
    if (ec) {
      broken_ = true;
      return false;
    }
    return true;
  }
  void MarkResponseStarted() { response_started_ = true; }
  // The request body broke the HTTP framing (not a time-out or a client gone).
  bool BodyMalformed() const { return body_error_ && body_error_->code == Errc::kParse; }

  const std::string& Remote() const { return remote_; }
  const std::string& Local() const { return local_; }
  // Hang-ups are watched only for handlers that ask for their context: one that never does
  // cannot notice a cancel, and watching costs two epoll_ctl calls per request.
  const Ctx& Context() {
    ctx_wanted_ = true;
    if (in_handler_ && body_done_) watch_.Start(fd_, ctx_);
    return ctx_;
  }

 private:
  bool serveOne(Target target);
  void readBodySome(beast::error_code& ec);
  void replyError(bhttp::status status, std::string_view text);
  void lingeringClose();
  void bodyFinished() {
    body_done_ = true;
    if (in_handler_ && ctx_wanted_) watch_.Start(fd_, ctx_);
  }

  const int fd_;
  const Clock::time_point accepted_;
  const std::shared_ptr<const ConnConfig> config_;
  const std::uint32_t header_limit_;
  DeadlineStream stream_;
  beast::flat_buffer buf_;  // kept across requests: it holds pipelined bytes; never grows past
                            // the header limit plus one read
  std::string remote_;
  std::string local_;
  bool linger_ = false;
  bool broken_ = false;  // a write failed: nothing more can be sent

  // The exchange in progress.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  // Data bytes of the current chunk not yet handed out; 0 at a chunk boundary.
  std::uint64_t chunk_left_ = 0;
  std::function<void(std::uint64_t, std::string_view, beast::error_code&)> on_chunk_ =
      [this](std::uint64_t size, std::string_view, beast::error_code&) { chunk_left_ = size; };
  Ctx ctx_;
  HangupWatch watch_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_done_ = false;
  bool in_handler_ = false;          // hang-ups matter only while the handler runs
  bool ctx_wanted_ = false;          // the handler has asked for its context
  std::optional<Error> body_error_;  // whatever remains on the wire must not be parsed
  bool response_started_ = false;
};

// ---------------------------------------------------------------------------------------------
// The Request handlers see.

class ConnRequest final : public Request {
 public:
  ConnRequest(Conn& c, std::string method, std::string target, detail::Target parts,
              Headers headers)
      : c_(c),
        method_(std::move(method)),
        target_(std::move(target)),
        path_(std::move(parts.path)),
        raw_query_(std::move(parts.raw_query)),
        headers_(std::move(headers)) {}

  const std::string& Method() const override { return method_; }
  const std::string& Path() const override { return path_; }
  const std::string& Target() const override { return target_; }
  std::optional<std::string> Query(std::string_view key) const override {
    return QueryValue(raw_query_, key);
  }
  const Headers& Header() const override { return headers_; }
  const std::string& RemoteAddr() const override { return c_.Remote(); }
  const std::string& LocalAddr() const override { return c_.Local(); }
  const Ctx& Context() const override { return c_.Context(); }
  Result<std::size_t> ReadBody(std::span<char> buf) override { return c_.ReadBody(buf); }

 private:
  Conn& c_;
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_query_;
  Headers headers_;
};

// ---------------------------------------------------------------------------------------------
// The ResponseWriter: body bytes are held until Flush or until more than kBufferSize are
// pending. A reply complete before that goes out with Content-Length; otherwise in chunks on
// HTTP/1.1 (each flush one chunk, one sendmsg), or with the handler's own Content-Length.

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& c, bool head, bool http11, bool keep_alive)
      : c_(c), head_(head), http11_(http11), close_(!keep_alive) {
    buf_.reserve(kBufferSize);  // so that buffering a write never allocates
  }

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = (status >= 100 && status <= 999) ? status : 500;
    try {
      sent_ = header_;
      if (sent_.Has("Content-Length")) {
        declared_ = parseLength(sent_.Get("Content-Length"));
        if (!declared_) sent_.Del("Content-Length");
      }
    } catch (...) {
      fail();  // out of memory: the reply is lost, the handler sees failed writes
    }
  }

  bool Write(std::string_view data) override {
    if (failed_) return false;
    if (!wrote_header_) WriteHeader(200);
    if (data.empty()) return true;
    if (!bodyAllowed()) return false;
    if (head_) {
      // Counted for Content-Length, never sent. A streaming handler (a download) would
      // otherwise spin until its deadline producing bytes nobody reads, so writes beyond what
      // a buffered reply holds are refused.
      written_ += data.size();
      return written_ <= kBufferSize;
    }
    if (declared_ && written_ + data.size() > *declared_) return false;
    written_ += data.size();
    if (buf_.size() + data.size() <= kBufferSize) {
      buf_.append(data);
      return true;
    }
    return emit(data, false);
  }

  bool Flush() override {
    if (failed_) return false;
    if (!wrote_header_) WriteHeader(200);
    if (!header_sent_ || !buf_.empty()) return emit({}, false);
    return true;
  }

  // After the handler returned: sends what is left and ends the body.
  void Finish() {
    if (failed_) return;
    if (!wrote_header_) WriteHeader(200);
    if (!header_sent_ || !buf_.empty() || framing_ == Framing::kChunked) emit({}, true);
    if (framing_ == Framing::kLength && declared_ && written_ != *declared_) close_ = true;
  }

  bool Failed() const { return failed_; }
  bool CloseAfter() const { return close_; }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };

  bool bodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

  // One gather write: the header if not yet sent, the pending body, and the end of a chunked
  // body when `final`.
  bool emit(std::string_view extra, bool final) {
    try {
      std::vector<net::const_buffer> out;
      std::optional<bhttp::response<bhttp::empty_body>> res;
      std::optional<bhttp::response_serializer<bhttp::empty_body>> sr;
      if (!header_sent_) {
        if (!c_.SettleBody()) {
          close_ = true;
          // A body that broke the framing makes the request a bad one, whatever the handler
          // made of it; its own refusal stands.
          if (c_.BodyMalformed() && status_ < 400) {
            replaceWithBadRequest();
            extra = {};
            final = true;
          }
        }
        res.emplace();
        buildHeader(*res, final, buf_.size() + extra.size());
        sr.emplace(*res);
        sr->split(true);
        beast::error_code ec;
        sr->next(ec, [&](beast::error_code&, const auto& buffers) {
          for (auto b : beast::buffers_range_ref(buffers)) out.push_back(b);
        });
        if (ec) return fail();
        header_sent_ = true;
        c_.MarkResponseStarted();
      }
      std::array<net::const_buffer, 2> body{net::buffer(buf_), net::buffer(extra)};
      const std::size_t n = buf_.size() + extra.size();
      std::optional<bhttp::chunk_body<std::array<net::const_buffer, 2>>> chunk;
      std::optional<bhttp::chunk_last<>> last;
      if (framing_ == Framing::kChunked) {
        if (n > 0) {
          chunk.emplace(body);
          for (auto b : beast::buffers_range_ref(*chunk)) out.push_back(b);
        }
        if (final) {
          last.emplace();
          for (auto b : beast::buffers_range_ref(*last)) out.push_back(b);
        }
      } else if (framing_ != Framing::kNone) {
        for (auto b : body) {
          if (b.size() > 0) out.push_back(b);
        }
      }
      if (!out.empty() && !c_.WriteBuffers(out)) return fail();
      buf_.clear();                  // only now: `out` points into it
      if (replaced_) return fail();  // the handler's further writes go nowhere
      return true;
    } catch (...) {
      return fail();
    }
  }

  void replaceWithBadRequest() {
    replaced_ = true;
    status_ = 400;
    sent_ = Headers{};
    sent_.Set("Content-Type", "text/plain; charset=utf-8");
    sent_.Set("X-Content-Type-Options", "nosniff");
    declared_.reset();
    buf_.assign("400 Bad Request");
    written_ = buf_.size();
  }

  bool fail() {
    failed_ = true;
    buf_.clear();
    return false;
  }

  void buildHeader(bhttp::response<bhttp::empty_body>& res, bool final, std::size_t pending) {
    sent_.Del("Transfer-Encoding");  // the framing is ours to choose
    {
      auto conn = sent_.Get("Connection");
      if (bhttp::token_list{conn}.exists("close")) close_ = true;
    }
    if (!bodyAllowed()) {
      framing_ = Framing::kNone;
    } else if (head_) {
      framing_ = Framing::kNone;
      if (final && !declared_ && written_ > 0)
        sent_.Set("Content-Length", std::to_string(written_));
    } else if (declared_) {
      framing_ = Framing::kLength;
    } else if (final) {
      framing_ = Framing::kLength;
      declared_ = pending;
      sent_.Set("Content-Length", std::to_string(pending));
    } else if (http11_) {
      framing_ = Framing::kChunked;
      sent_.Set("Transfer-Encoding", "chunked");
    } else {
      framing_ = Framing::kUntilClose;  // HTTP/1.0 knows no chunks: the close ends the body
      close_ = true;
    }
    if (!sent_.Has("Date")) sent_.Set("Date", httpDate());
    if (close_) {
      sent_.Set("Connection", "close");
    } else if (!http11_) {
      sent_.Set("Connection", "keep-alive");
    }

    res.version(11);
    res.result(static_cast<unsigned>(status_));
    if (bhttp::int_to_status(static_cast<unsigned>(status_)) == bhttp::status::unknown) {
      res.reason("status code " + std::to_string(status_));
    }
    for (const auto& [name, value] : sent_.Fields()) {
      if (validFieldName(name)) res.insert(name, fieldValue(value));
    }
  }

  Conn& c_;
  const bool head_;
  const bool http11_;
  Headers header_;  // the handler's
  Headers sent_;    // as of WriteHeader
  int status_ = 0;
  bool wrote_header_ = false;
  bool header_sent_ = false;
  bool failed_ = false;
  bool replaced_ = false;  // a 400 went out in place of the handler's reply
  bool close_;
  Framing framing_ = Framing::kNone;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
  std::string buf_;
};

// ---------------------------------------------------------------------------------------------
// Conn members

void Conn::Run() {
  const ServerOptions& opt = config_->options;
  const auto idle = opt.idle_timeout.count() > 0 ? opt.idle_timeout : opt.read_timeout;
  for (bool first = true;; first = false) {
    if (!first && buf_.size() == 0 && !stream_.WaitReadable(Clock::now() + idle)) return;
    // The whole request, headers and body, must arrive within read_timeout of its start.
    stream_.set_read_deadline((first ? accepted_ : Clock::now()) + opt.read_timeout);
    stream_.set_write_deadline(Clock::time_point::max());
    parser_.emplace();
    parser_->header_limit(header_limit_);
    parser_->body_limit(boost::none);  // handlers limit bodies themselves
    parser_->on_chunk_header(on_chunk_);
    chunk_left_ = 0;

    beast::error_code ec;
    // Beast's own count lets a head a little over the limit through, depending on where reads end.
    if (bhttp::read_header(stream_, buf_, *parser_, ec) > header_limit_ && !ec) {
      ec = bhttp::error::header_limit;
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        replyError(bhttp::status::request_header_fields_too_large,
                   "431 Request Header Fields Too Large");
      } else if (isHttpParseError(ec) && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message) {
        replyError(bhttp::status::bad_request, "400 Bad Request");
      }
      return;  // time-outs and a client that left end the connection silently
    }
    // The whole response must be written within write_timeout of the end of the headers.
    stream_.set_write_deadline(Clock::now() + opt.write_timeout);
    auto target = ParseTarget(parser_->get().target());
    if (!target) {
      replyError(bhttp::status::bad_request, "400 Bad Request");
      return;
    }
    if (!serveOne(std::move(*target))) return;
  }
}

bool Conn::serveOne(Target target) {
  const auto& msg = parser_->get();
  Headers headers;
  std::size_t n = 0, bytes = 0;
  for (const auto& f : msg) {
    ++n;
    bytes += f.name_string().size() + f.value().size();
  }
  headers.Reserve(n, bytes);
  for (const auto& f : msg) headers.Add(f.name_string(), f.value());
  const bool http11 = msg.version() >= 11;
  const bool head = msg.method() == bhttp::verb::head;
  expect_continue_ = http11 && beast::iequals(msg[bhttp::field::expect], "100-continue");
  continue_sent_ = false;
  body_error_.reset();
  response_started_ = false;
  body_done_ = false;

  ConnRequest req(*this, std::string(msg.method_string()), std::string(msg.target()),
                  std::move(target), std::move(headers));
  ConnWriter w(*this, head, http11, parser_->keep_alive());
  ctx_ = Context::WithCancel(Context::Background());
  ctx_wanted_ = false;
  in_handler_ = true;
  // Hang-ups are watched only once the body is in: before that, the client's data is ours to
  // read, and a read error tells the handler all it needs.
  if (parser_->is_done()) bodyFinished();

  bool aborted = false;
  try {
    config_->handler(w, req);
  } catch (...) {
    aborted = true;  // handlers must not throw; drop the connection, as a half reply is worse
  }
  in_handler_ = false;
  watch_.Stop();
  ctx_->Cancel();
  if (!aborted) w.Finish();

  const bool keep =
      !aborted && !broken_ && !w.Failed() && !w.CloseAfter() && body_done_ && !body_error_;
  // Unread request bytes at close() would reset the connection and could destroy the reply
  // before the client read it. A body that broke the framing leaves such bytes too (the rest
  // of an endless line, say); one that timed out or failed to read does not.
  if (!keep && !broken_ && !body_done_ && (!body_error_ || BodyMalformed())) linger_ = true;
  return keep;
}

Result<std::size_t> Conn::ReadBody(std::span<char> out) {
  if (body_done_) return 0;
  if (body_error_) return std::unexpected(*body_error_);
  if (out.empty()) return 0;
  if (expect_continue_ && !continue_sent_) {
    if (response_started_) {
      // The client is still waiting for leave to send; it will never come now.
      body_error_ = Error{Errc::kIo, "http: request body not sent (no 100 Continue)"};
      return std::unexpected(*body_error_);
    }
    continue_sent_ = true;
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
    beast::error_code ec;
    bhttp::write(stream_, cont, ec);
    if (ec) {
      broken_ = true;
      body_error_ = Error{Errc::kIo, "write: " + ec.message()};
      return std::unexpected(*body_error_);
    }
  }
  auto& body = parser_->get().body();
  std::size_t got = 0;
  while (got == 0 && !parser_->is_done()) {
    body.data = out.data();
    body.size = out.size();
    beast::error_code ec;
    readBodySome(ec);
    got = out.size() - body.size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      body_error_ = readError(ec);
      if (got > 0) return got;
      return std::unexpected(*body_error_);
    }
  }
  if (parser_->is_done()) bodyFinished();
  return got;
}

// Beast's read_some for the body, with one addition: at a chunk boundary the pending bytes are
// checked before the parser sees them, so an endless chunk-size line or trailer section ends
// the request instead of growing the buffer.
void Conn::readBodySome(beast::error_code& ec) {
  ec = {};
  auto& body = parser_->get().body();
  for (;;) {
    if (buf_.size() > 0) {
      const bool at_chunk_head = parser_->chunked() && chunk_left_ == 0;
      if (at_chunk_head) {
        auto pending = buf_.data();
        if (!chunkHeadWithinLimits({static_cast<const char*>(pending.data()), pending.size()})) {
          ec = bhttp::error::bad_chunk;
          return;
        }
      }
      const std::size_t room = body.size;
      buf_.consume(parser_->put(buf_.data(), ec));
      // Bytes handed out count against the chunk only once its header was parsed.
      if (!at_chunk_head) chunk_left_ -= std::min<std::uint64_t>(chunk_left_, room - body.size);
      if (ec != bhttp::error::need_more) return;
      ec = {};
    }
    // A flat_buffer starts tiny; without room Beast would read a large body 512 bytes at a time.
    const std::size_t room = std::min(kReadBufferSize, buf_.max_size() - buf_.size());
    if (room == 0) {
      ec = bhttp::error::buffer_overflow;
      return;
    }
    const std::size_t n = stream_.read_some(buf_.prepare(room), ec);
    buf_.commit(n);
    if (ec == net::error::eof) {
      // As Beast does: a body that runs to the close ends there, any other is cut short.
      ec = {};
      parser_->put_eof(ec);
      return;
    }
    if (ec) return;
  }
}

bool Conn::SettleBody() {
  if (body_done_) return true;
  if (body_error_) return false;
  // The client waits for 100 Continue before it sends: answering now and closing is cheaper
  // than inviting a body nobody reads.
  if (expect_continue_ && !continue_sent_) return false;
  if (auto left = parser_->content_length_remaining(); left && *left > kMaxDrain) return false;
  std::array<char, 16 * 1024> scratch;
  std::uint64_t drained = 0;
  while (!body_done_) {
    auto n = ReadBody(scratch);
    if (!n) return false;
    drained += *n;
    if (drained > kMaxDrain) return false;
  }
  return true;
}

void Conn::replyError(bhttp::status status, std::string_view text) {
  stream_.set_write_deadline(Clock::now() + config_->options.write_timeout);
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(bhttp::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  beast::error_code ec;
  bhttp::write(stream_, res, ec);
  if (!ec) linger_ = true;
}

// Half-closes, then reads and drops what the client still sends for a short while, so the
// kernel does not answer those bytes with a reset that could discard our reply in flight.
void Conn::lingeringClose() {
  ::shutdown(fd_, SHUT_WR);
  stream_.set_read_deadline(Clock::now() + kLingerTime);
  std::array<char, 16 * 1024> scratch;
  for (;;) {
    beast::error_code ec;
    stream_.read_some(net::buffer(scratch), ec);
    if (ec) return;
  }
}

}  // namespace

void ServeConn(int fd, Clock::time_point accepted, std::shared_ptr<const ConnConfig> config) {
  std::optional<Conn> c;
  try {
    c.emplace(fd, accepted, std::move(config));
  } catch (...) {
    ::close(fd);
    return;
  }
  try {
    c->Run();
  } catch (...) {
    // Out of memory or the like: this connection ends (~Conn closes it), the server goes on.
  }
}

}  // namespace tarnvale::platform::http::detail
