// One connection on its event loop: request heads read with Beast's asynchronous reads, the
// handler run on the pool (or on the loop when it never blocks), the response written.
//
// Waiting for a request holds no thread: the loop reads the head under beast::tcp_stream's
// expiry (the read time-out from the first byte, the idle time-out between requests). The
// handler's thread reads the body and writes the reply itself with non-blocking calls, so a
// flush is one sendmsg; when the socket is not ready it polls it until the deadline, and only
// once that has passed hands the rest of the call to the loop, which applies the stream's
// expiry (closing the socket) while the handler's thread waits. While
// a handler runs, the loop also reads ahead on the connection: a hang-up (end of stream, reset)
// cancels the request's context at once.
//
// The handler's thread may use the socket only while the loop leaves it alone: the loop closes
// it under a running handler only on a time-out of an operation the handler waits for, and
// says so (closed_) before the handler wakes.

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "platform/http/engine.hpp"
#include "platform/text/text.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace tarnvale::platform::http::detail {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using TCP = net::ip::tcp;
using Buffers = std::vector<net::const_buffer>;

constexpr std::size_t kBufferSize = 4096;           // body bytes held before the header goes out
constexpr std::size_t kReadBufferSize = 64 * 1024;  // one read from the socket
// Beast's parser holds a chunk-size line, and the last chunk with its trailer section, whole in
// the read buffer before it parses them, and bounds neither.
constexpr std::size_t kMaxChunkLine = 4 * 1024;
constexpr std::size_t kMaxTrailer = 8 * 1024;
constexpr std::size_t kIdleRead = 1024;               // the first read after waiting idle
constexpr std::size_t kWatchRead = 4096;              // a read ahead while the handler runs
constexpr std::size_t kReadLowWaterMax = 256 * 1024;  // body bytes a waiting read asks for
constexpr std::uint64_t kMaxDrain = 256 * 1024;       // unread request body we still swallow
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kBusy = R"({"error":"server busy"})";

// ---------------------------------------------------------------------------------------------
// Helpers

bool isHTTPParseError(const beast::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category();
}

Error readError(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return Error{Errc::kIo, "read: i/o timeout"};
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
      ec == net::error::eof) {
    return Error{Errc::kIo, "unexpected EOF"};
  }
  if (isHTTPParseError(ec)) return Error{Errc::kParse, "http: " + ec.message()};
  return Error{Errc::kIo, "read: " + ec.message()};
}

// The bytes of a token, as a table: every field name of every reply is checked.
constexpr auto kTokenByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return t;
}();

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return kTokenByte[static_cast<unsigned char>(c)]; });
}

// Appends "name: value\r\n" as Beast's fields would hold it: a line break in the value becomes a
// space, so that it cannot end the header early, and spaces and tabs around the value go.
// False for a name or value too long for Beast (its offsets are 16 bits).
bool appendField(std::string& out, std::string_view name, std::string_view value) {
  constexpr std::size_t kMaxPart = std::numeric_limits<std::uint16_t>::max() - 2;
  if (name.size() > kMaxPart || value.size() > kMaxPart) return false;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  out += name;
  out += ": ";
  const std::size_t at = out.size();
  out += value;
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
      [](char c) { return c == '\r' || c == '\n'; }, ' ');
  out += "\r\n";
  return true;
}

// The response head goes out from here: built and sent on the same thread, in one call.
std::string& headBuffer() {
  thread_local std::string head;
  if (head.capacity() > 16 * 1024) std::string().swap(head);  // a rare huge head is not kept
  head.clear();
  return head;
}

// Digits only, at most 19 of them.
std::optional<std::uint64_t> parseLength(std::string_view s) {
  if (s.size() > 19) return std::nullopt;
  return text::ParseInt<std::uint64_t>(s);
}

// Drops the first `n` bytes of `bufs`.
void consume(Buffers& bufs, std::size_t n) {
  auto it = bufs.begin();
  while (it != bufs.end() && n >= it->size()) {
    n -= it->size();
    ++it;
  }
  bufs.erase(bufs.begin(), it);
  if (n > 0 && !bufs.empty()) bufs.front() += n;
}

// One sendmsg of as much of `bufs` as one call takes; -1 with errno on failure.
ssize_t sendBuffers(int fd, const Buffers& bufs, bool more) {
  std::array<iovec, IOV_MAX> iov;
  std::size_t n = 0;
  for (const auto& b : bufs) {
    if (n == iov.size()) break;
    if (b.size() == 0) continue;
    iov[n].iov_base = const_cast<void*>(b.data());
    iov[n].iov_len = b.size();
    ++n;
  }
  if (n == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = n;
  for (;;) {
    ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (r >= 0 || errno != EINTR) return r;
  }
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

class Exchange;

// ---------------------------------------------------------------------------------------------
// Conn: the connection, its loop-side states, and the I/O of the exchange in progress.

// Beast's buffer_body, except that bytes which are already where they belong (received
// straight into the handler's buffer) are counted without being copied onto themselves.
struct InPlaceBody {
  using value_type = bhttp::buffer_body::value_type;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : body_(b) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      if (body_.data == nullptr) {
        ec = bhttp::error::need_buffer;
        return 0;
      }
      std::size_t total = 0;
      ec = {};
      for (net::const_buffer b : beast::buffers_range_ref(buffers)) {
        const std::size_t n = std::min(b.size(), body_.size);
        if (b.data() != body_.data) std::memmove(body_.data, b.data(), n);
        body_.data = static_cast<char*>(body_.data) + n;
        body_.size -= n;
        total += n;
        if (n < b.size()) {
          ec = bhttp::error::need_buffer;
          break;
        }
      }
      return total;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

class Conn final : public IdleConn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Engine> engine, Loop& loop, TCP::socket sock, Clock::time_point accepted);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // On the loop.
  void Start();
  void Evict() override;

  // For the request and writer of the exchange in progress, on the thread of its handler.
  Result<std::size_t> ReadBody(std::span<char> out);
  // Called right before the response header goes out. Swallows a small unread body so the
  // connection can serve the next request; false when it cannot be reused.
  bool SettleBody();
  // Sends `bufs`: one sendmsg when the socket takes it all, else the rest once it can. `more`:
  // further bytes follow at once (they share a segment).
  bool WriteBuffers(Buffers& bufs, bool more = false);
  // Sends `data`, which are also the bytes of `file` from `offset`, from the file's pages.
  bool SendFromFile(std::string_view data, int file, std::uint64_t offset);
  void MarkResponseStarted() { response_started_ = true; }
  // The request body broke the HTTP framing (not a time-out or a client gone).
  bool BodyMalformed() const { return body_error_ && body_error_->Code == Errc::kParse; }
  // The handler runs on the loop: nothing may block.
  bool Inline() const { return inline_; }
  const std::string& Remote() const { return remote_; }
  const std::string& Local() const { return local_; }
  const Ctx& Context();

  // One read from the socket for the body; blocks (on the loop) until bytes come. A read that
  // finds nothing waits until `wait_for` bytes are there (or the client ends or the receive
  // window fills): the bytes of a body the handler is known to want.
  std::size_t ReadSome(net::mutable_buffer b, beast::error_code& ec, std::size_t wait_for = 1);

 private:
  struct Waited {
    beast::error_code Ec;
    std::size_t N = 0;
  };

  // Loop side.
  void readHead();
  void onHead(beast::error_code ec, std::size_t head_bytes);
  void dispatch(Target target);
  void afterHandler();
  void finishExchange();
  void nextRequest();
  void waitIdle();
  void onIdleRead(const beast::error_code& ec, std::size_t n);
  void armWatch();
  void onWatch(const beast::error_code& ec, std::size_t n);
  void replyError(bhttp::status status, std::string_view text);
  void lingeringClose();
  void lingerRead();
  void close();

  // Handler side.
  void runExchange(const Handler& handler);
  template <class Op>
  Waited waitOnLoop(Op op);
  bool sendSome(Buffers& bufs, bool more);
  bool pollReady(short events, Clock::time_point deadline);
  bool waitWritable();
  bool writeInline(Buffers& bufs);
  void bodyFinished();
  void setReadLowWater(std::size_t bytes);
  void startWatch();
  void readBodySome(beast::error_code& ec);

  const std::shared_ptr<Engine> engine_;
  Loop& loop_;
  const ServerOptions& opt_;
  const std::uint32_t header_limit_;
  beast::tcp_stream stream_;
  const int fd_;
  beast::flat_buffer buf_;  // kept across requests: it holds pipelined bytes; never grows past
                            // the header limit plus one read
  std::string remote_;
  std::string local_;
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_;

  // Loop side.
  bool closing_ = false;
  bool handler_done_ = false;
  bool watch_pending_ = false;
  std::string pending_out_;  // what an inline reply left for the socket to take later
  std::optional<net::steady_timer> wait_timer_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> busy_;

  // The exchange in progress: set up on the loop, then owned by the handler's thread until
  // afterHandler.
  std::optional<bhttp::request_parser<InPlaceBody>> parser_;
  // Data bytes of the current chunk not yet handed out; 0 at a chunk boundary.
  std::uint64_t chunk_left_ = 0;
  std::function<void(std::uint64_t, std::string_view, beast::error_code&)> on_chunk_ =
      [this](std::uint64_t size, std::string_view, beast::error_code&) { chunk_left_ = size; };
  std::unique_ptr<Exchange> exch_;
  Ctx ctx_;
  bool inline_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_done_ = false;
  bool in_handler_ = false;          // hang-ups matter only while the handler runs
  bool ctx_wanted_ = false;          // the handler has asked for its context
  bool watch_asked_ = false;         // the loop was asked to watch for a hang-up
  std::optional<Error> body_error_;  // whatever remains on the wire must not be parsed
  bool response_started_ = false;
  bool keep_ = false;         // the connection serves another request after this one
  bool linger_ = false;       // unread request bytes: close politely
  bool broken_ = false;       // a write failed: nothing more can be sent
  bool closed_ = false;       // the loop closed the socket (a time-out): no more calls on it
  bool no_sendfile_ = false;  // the kernel refused sendfile once
  int read_low_water_ = 1;    // the socket's SO_RCVLOWAT (handler side)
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
        path_(std::move(parts.Path)),
        raw_query_(std::move(parts.RawQuery)),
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
    // Room for a usual reply's fields, and the same in the copy taken at WriteHeader (an
    // assignment keeps the room): two allocations instead of each list regrowing field by field.
    header_.Reserve(8, 256);
    sent_.Reserve(12, 384);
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
      // Twice what is held, up to kBufferSize: a small reply costs a small allocation.
      const std::size_t need = buf_.size() + data.size();
      if (buf_.capacity() < need) {
        buf_.reserve(std::min(kBufferSize, std::max<std::size_t>(2 * need, 256)));
      }
      buf_.append(data);
      return true;
    }
    return emit(data, false);
  }

  bool WriteFromFile(std::string_view data, int fd, std::uint64_t offset) override {
    if (failed_) return false;
    if (!wrote_header_) WriteHeader(200);
    // Only a piece that goes out at once, in a chunk of its own or under a length, can come
    // straight from the file; the rest (HEAD, small pieces, a handler on the loop) is copied.
    if (head_ || !bodyAllowed() || c_.Inline() || data.size() <= kBufferSize || fd < 0) {
      return Write(data);
    }
    if (declared_ && written_ + data.size() > *declared_) return false;
    written_ += data.size();
    return emit(data, false, File{fd, offset});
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
  struct File {
    int Fd = -1;
    std::uint64_t Offset = 0;
  };

  bool bodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

  // One gather write: the header if not yet sent, the pending body, and the end of a chunked
  // body when `final`. With `file`, the bytes of `extra` go from the file after the rest.
  bool emit(std::string_view extra, bool final, std::optional<File> file = std::nullopt) {
    try {
      Buffers out;
      if (crlf_owed_) {
        out.push_back(net::buffer(std::string_view("\r\n")));
        crlf_owed_ = false;
      }
      if (!header_sent_) {
        if (!c_.SettleBody()) {
          close_ = true;
          // A body that broke the framing makes the request a bad one, whatever the handler
          // made of it; its own refusal stands.
          if (c_.BodyMalformed() && status_ < 400) {
            replaceWithBadRequest();
            extra = {};
            final = true;
            file.reset();
          }
        }
        std::string& head = headBuffer();
        if (!buildHeader(head, final, buf_.size() + extra.size())) return fail();
        out.push_back(net::buffer(head));
        header_sent_ = true;
        c_.MarkResponseStarted();
      }
      std::array<net::const_buffer, 2> body{net::buffer(buf_), net::buffer(extra)};
      const std::size_t n = buf_.size() + extra.size();
      std::optional<bhttp::chunk_body<std::array<net::const_buffer, 2>>> chunk;
      std::optional<bhttp::chunk_header> chunk_head;
      std::optional<bhttp::chunk_last<>> last;
      if (file) {
        // The chunk's size line and the held bytes now, the file's bytes next; the CRLF that
        // ends the chunk leads the next write.
        if (framing_ == Framing::kChunked) {
          chunk_head.emplace(n);
          for (auto b : beast::buffers_range_ref(*chunk_head)) out.push_back(b);
        }
        if (!buf_.empty()) out.push_back(net::buffer(buf_));
        if (!out.empty() && !c_.WriteBuffers(out, /*more=*/true)) return fail();
        buf_.clear();
        if (!c_.SendFromFile(extra, file->Fd, file->Offset)) return fail();
        crlf_owed_ = framing_ == Framing::kChunked;
        return true;
      }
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

  // The status line and fields, ending with the empty line; false when a field cannot be sent.
  bool buildHeader(std::string& head, bool final, std::size_t pending) {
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
    if (!sent_.Has("Date")) sent_.Set("Date", timefmt::NowHttpDate());
    if (close_) {
      sent_.Set("Connection", "close");
    } else if (!http11_) {
      sent_.Set("Connection", "keep-alive");
    }

    // Written as Beast's serializer writes a response head (the bytes stay what they were), without
    // its per-field allocations.
    const auto code = static_cast<unsigned>(status_);
    head += "HTTP/1.1 ";
    head += static_cast<char>('0' + code / 100);
    head += static_cast<char>('0' + code / 10 % 10);
    head += static_cast<char>('0' + code % 10);
    head += ' ';
    if (bhttp::int_to_status(code) == bhttp::status::unknown) {
      head += "status code ";
      head += std::to_string(status_);
    } else {
      const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
      head.append(reason.data(), reason.size());
    }
    head += "\r\n";
    // Fields of one name go out together, where the name first appears.
    const std::size_t n = sent_.Size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view name = sent_[i].first;
      if (!validFieldName(name)) continue;
      bool before = false;
      for (std::size_t k = 0; k < i && !before; ++k) {
        before = text::AsciiEqualsIgnoreCase(sent_[k].first, name);
      }
      if (before) continue;
      for (std::size_t j = i; j < n; ++j) {
        const auto [other, value] = sent_[j];
        if (j != i && !text::AsciiEqualsIgnoreCase(other, name)) continue;
        if (!appendField(head, other, value)) return false;
      }
    }
    head += "\r\n";
    return true;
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
  bool crlf_owed_ = false;  // a chunk sent from a file still lacks its CRLF
  Framing framing_ = Framing::kNone;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
  std::string buf_;
};

// What one request needs while its handler runs, and the hand-over to the loop.
class Exchange {
 public:
  Exchange(Conn& c, std::string method, std::string target, Target parts, Headers headers,
           bool head, bool http11, bool keep_alive)
      : Req(c, std::move(method), std::move(target), std::move(parts), std::move(headers)),
        Writer(c, head, http11, keep_alive) {}

  ConnRequest Req;
  ConnWriter Writer;

  std::mutex Mu;
  std::condition_variable Cv;
  bool Done = false;      // guarded by mu
  beast::error_code Ec;   // guarded by mu
  std::size_t Count = 0;  // guarded by mu
};

void busyHandler(ResponseWriter& w, Request&) { WriteError(w, 503, kBusy); }

// ---------------------------------------------------------------------------------------------
// Conn: the loop side

Conn::Conn(std::shared_ptr<Engine> engine, Loop& loop, TCP::socket sock, Clock::time_point accepted)
    : engine_(std::move(engine)),
      loop_(loop),
      opt_(engine_->Options()),
      header_limit_(static_cast<std::uint32_t>(
          std::clamp<std::size_t>(opt_.HeaderLimit, 1, std::numeric_limits<std::uint32_t>::max()))),
      stream_(std::move(sock)),
      fd_(stream_.socket().native_handle()),
      // A head that ends in the last read of its limit is the most the buffer must hold.
      buf_(std::size_t{header_limit_} + kReadBufferSize),
      read_deadline_(accepted + opt_.ReadTimeout) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    remote_ = SockaddrText(reinterpret_cast<const sockaddr*>(&ss), len);
  }
  len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    local_ = SockaddrText(reinterpret_cast<const sockaddr*>(&ss), len);
  }
}

Conn::~Conn() {
  loop_.UnlinkIdle(*this);
  engine_->ConnClosed();
}

void Conn::Start() {
  // The whole first request must arrive within the read time-out of the accept.
  stream_.expires_at(read_deadline_);
  readHead();
}

void Conn::Evict() {
  // Closed at once, even when a request has just come and waits to be read: else no room would
  // be made. Clients send a request that finds its kept-alive connection closed again.
  close();
}

void Conn::readHead() {
  parser_.emplace();
  parser_->header_limit(header_limit_);
  parser_->body_limit(boost::none);  // handlers limit bodies themselves
  parser_->on_chunk_header(on_chunk_);
  chunk_left_ = 0;
  if (buf_.size() > 0) {
    // Bytes already here (pipelined, or the first read after an idle wait) often hold the
    // whole head.
    beast::error_code ec;
    const std::size_t n = parser_->put(buf_.data(), ec);
    buf_.consume(n);
    if (ec != bhttp::error::need_more) {
      onHead(ec, n);
      return;
    }
  }
  bhttp::async_read_header(
      stream_, buf_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onHead(ec, n); });
}

void Conn::onHead(beast::error_code ec, std::size_t head_bytes) {
  // Beast's own count lets a head a little over the limit through, depending on where reads end.
  if (!ec && head_bytes > header_limit_) ec = bhttp::error::header_limit;
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      replyError(bhttp::status::request_header_fields_too_large,
                 "431 Request Header Fields Too Large");
    } else if (isHTTPParseError(ec) && ec != bhttp::error::end_of_stream &&
               ec != bhttp::error::partial_message) {
      replyError(bhttp::status::bad_request, "400 Bad Request");
    } else {
      close();  // time-outs and a client that left end the connection silently
    }
    return;
  }
  stream_.expires_never();
  // The whole response must be written within write_timeout of the end of the headers.
  write_deadline_ = Clock::now() + opt_.WriteTimeout;
  auto target = ParseTarget(parser_->get().target());
  if (!target) {
    replyError(bhttp::status::bad_request, "400 Bad Request");
    return;
  }
  try {
    dispatch(std::move(*target));
  } catch (...) {
    close();  // out of memory building the exchange
  }
}

void Conn::dispatch(Target target) {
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
  exch_ = std::make_unique<Exchange>(
      *this, std::string(msg.method_string()), std::string(msg.target()), std::move(target),
      std::move(headers), msg.method() == bhttp::verb::head, http11, parser_->keep_alive());
  expect_continue_ = http11 && beast::iequals(msg[bhttp::field::expect], "100-continue");
  continue_sent_ = false;
  body_error_.reset();
  response_started_ = false;
  body_done_ = parser_->is_done();
  ctx_.reset();
  ctx_wanted_ = false;
  watch_asked_ = false;
  handler_done_ = false;
  keep_ = false;
  linger_ = false;
  in_handler_ = true;

  const Handler& handler = engine_->Handler();
  if (body_done_ && opt_.NeverBlocks && opt_.NeverBlocks(exch_->Req)) {
    inline_ = true;
    runExchange(handler);
    afterHandler();
    return;
  }
  inline_ = false;
  busy_.emplace(loop_.Ioc.get_executor());  // the loop must outlive the handler
  const bool started = engine_->Pool().TryRun([self = shared_from_this(), &handler]() mutable {
    self->runExchange(handler);
    // The loop's share is the last: the connection ends on its own thread.
    auto& ioc = self->loop_.Ioc;
    net::post(ioc, [self = std::move(self)] { self->afterHandler(); });
  });
  if (!started) {
    busy_.reset();
    inline_ = true;
    runExchange(busyHandler);
    afterHandler();
  }
}

void Conn::afterHandler() {
  handler_done_ = true;
  busy_.reset();
  if (watch_pending_) {
    beast::error_code ec;
    stream_.socket().cancel(ec);  // onWatch goes on from here
    return;
  }
  finishExchange();
}

void Conn::finishExchange() {
  exch_.reset();
  ctx_.reset();
  if (!pending_out_.empty() && !broken_ && !closed_) {
    stream_.expires_at(write_deadline_);
    net::async_write(stream_, net::buffer(pending_out_),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->pending_out_.clear();
                       if (ec) {
                         self->close();
                       } else {
                         self->nextRequest();
                       }
                     });
    return;
  }
  pending_out_.clear();
  nextRequest();
}

void Conn::nextRequest() {
  if (closed_ || broken_) {
    close();
    return;
  }
  if (!keep_) {
    if (linger_) {
      lingeringClose();
    } else {
      close();
    }
    return;
  }
  parser_.reset();
  if (pending_out_.capacity() > kBufferSize) std::string().swap(pending_out_);
  if (buf_.size() > 0) {
    // A pipelined request: its time starts now.
    read_deadline_ = Clock::now() + opt_.ReadTimeout;
    stream_.expires_at(read_deadline_);
    readHead();
    return;
  }
  if (engine_->Stopped()) {
    close();
    return;
  }
  waitIdle();
}

void Conn::waitIdle() {
  // An idle connection keeps no buffer: thousands of them should cost little.
  if (buf_.capacity() > kIdleRead) buf_.shrink_to_fit();
  loop_.LinkIdle(*this);  // the loop evicts it at the idle time-out
  engine_->ConnIdle();
  // The read starts once the loop has served what else is ready rather than at once: a read
  // now finds nothing (the client has only just been sent its reply) and costs a failed
  // system call before the wait. Under load the next request is often there by then.
  net::post(loop_.Ioc, [self = shared_from_this()] {
    if (self->closing_) return;  // evicted meanwhile
    self->stream_.socket().async_read_some(
        self->buf_.prepare(kIdleRead),
        [self](beast::error_code ec, std::size_t n) { self->onIdleRead(ec, n); });
  });
}

void Conn::onIdleRead(const beast::error_code& ec, std::size_t n) {
  loop_.UnlinkIdle(*this);
  if (closing_) return;  // evicted: the idle time-out, or room made for a new connection
  if (ec) {
    close();  // a client that left
    return;
  }
  buf_.commit(n);
  // The whole request must arrive within read_timeout of its first byte.
  read_deadline_ = Clock::now() + opt_.ReadTimeout;
  stream_.expires_at(read_deadline_);
  readHead();
}

// Reads ahead while the handler runs, to learn at once when the client goes. The bytes read
// (a pipelined request) stay in the buffer for later.
void Conn::armWatch() {
  if (handler_done_ || closing_ || !stream_.socket().is_open()) return;
  const std::size_t room = std::min(kWatchRead, buf_.max_size() - buf_.size());
  if (room == 0) return;  // a client that sends this much ahead is not leaving
  stream_.expires_never();
  watch_pending_ = true;
  stream_.async_read_some(
      buf_.prepare(room),
      [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onWatch(ec, n); });
}

void Conn::onWatch(const beast::error_code& ec, std::size_t n) {
  watch_pending_ = false;
  buf_.commit(n);
  if (handler_done_) {
    finishExchange();
    return;
  }
  if (!ec) {
    armWatch();
    return;
  }
  // End of stream, a reset, or the socket closed under a time-out: nobody waits for the reply.
  if (ctx_) ctx_->Cancel();
}

void Conn::replyError(bhttp::status status, std::string_view text) {
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>(status, 11);
  res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res->set("X-Content-Type-Options", "nosniff");
  res->set(bhttp::field::connection, "close");
  res->body() = std::string(text);
  res->prepare_payload();
  stream_.expires_after(opt_.WriteTimeout);
  bhttp::async_write(stream_, *res,
                     [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                       if (ec) {
                         self->close();
                       } else {
                         self->lingeringClose();
                       }
                     });
}

// Half-closes, then reads and drops what the client still sends for a short while, so the
// kernel does not answer those bytes with a reset that could discard our reply in flight.
void Conn::lingeringClose() {
  beast::error_code ec;
  stream_.socket().shutdown(TCP::socket::shutdown_send, ec);
  stream_.expires_after(kLingerTime);
  buf_.clear();
  lingerRead();
}

void Conn::lingerRead() {
  stream_.async_read_some(buf_.prepare(std::min<std::size_t>(16 * 1024, buf_.max_size())),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) {
                              self->close();
                            } else {
                              self->lingerRead();
                            }
                          });
}

void Conn::close() {
  if (closing_) return;
  closing_ = true;
  loop_.UnlinkIdle(*this);
  stream_.close();
}

// ---------------------------------------------------------------------------------------------
// Conn: the handler side

void Conn::runExchange(const Handler& handler) {
  Exchange& x = *exch_;
  bool aborted = false;
  try {
    handler(x.Writer, x.Req);
  } catch (...) {
    aborted = true;  // handlers must not throw; drop the connection, as a half reply is worse
  }
  in_handler_ = false;
  if (ctx_) ctx_->Cancel();
  if (!aborted) x.Writer.Finish();
  setReadLowWater(1);  // a body left unread: the loop's next reads wait for any byte
  keep_ = !aborted && !broken_ && !closed_ && !x.Writer.Failed() && !x.Writer.CloseAfter() &&
          body_done_ && !body_error_;
  // Unread request bytes at close() would reset the connection and could destroy the reply
  // before the client read it. A body that broke the framing leaves such bytes too (the rest
  // of an endless line, say); one that timed out or failed to read does not.
  linger_ = !keep_ && !broken_ && !closed_ && !body_done_ && (!body_error_ || BodyMalformed());
}

const Ctx& Conn::Context() {
  if (!ctx_) ctx_ = platform::Context::WithCancel(platform::Context::Background());
  // Hang-ups are watched only for handlers that ask for their context: one that never does
  // cannot notice a cancel.
  ctx_wanted_ = true;
  if (in_handler_ && body_done_) startWatch();
  return ctx_;
}

void Conn::bodyFinished() {
  body_done_ = true;
  setReadLowWater(1);  // the hang-up watch and the next request head wait for any byte
  if (in_handler_ && ctx_wanted_) startWatch();
}

// While a handler waits for body bytes, the kernel wakes the socket's waiters (that wait, and
// the loop's epoll, which has no use for them) only once this many are there instead of at
// every arriving segment: a 1 GiB upload woke the loop some 15,000 times for nothing. The
// kernel still wakes them when the client ends or the receive window is about to close.
void Conn::setReadLowWater(std::size_t bytes) {
  const int want = static_cast<int>(std::clamp<std::size_t>(bytes, 1, kReadLowWaterMax));
  if (want == read_low_water_) return;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) == 0) read_low_water_ = want;
}

// Hang-ups are watched only once the body is in: before that, the client's data is ours to read,
// and a read error tells the handler all it needs.
void Conn::startWatch() {
  if (watch_asked_ || inline_) return;
  watch_asked_ = true;
  net::post(loop_.Ioc, [self = shared_from_this()] { self->armWatch(); });
}

// Hands `op` to the loop and waits until it calls back. `op` receives the callback, a
// function of (error_code, size_t), to pass to an asynchronous operation.
template <class Op>
Conn::Waited Conn::waitOnLoop(Op op) {
  Exchange& x = *exch_;
  {
    std::lock_guard lock(x.Mu);
    x.Done = false;
  }
  net::post(loop_.Ioc, [self = shared_from_this(), &op, &x] {
    op([self, &x](beast::error_code ec, std::size_t n) {
      // A time-out closed the socket: the handler's thread must not touch the descriptor again.
      if (!self->stream_.socket().is_open()) self->closed_ = true;
      std::lock_guard lock(x.Mu);
      x.Ec = ec;
      x.Count = n;
      x.Done = true;
      x.Cv.notify_one();
    });
  });
  std::unique_lock lock(x.Mu);
  x.Cv.wait(lock, [&] { return x.Done; });
  return Waited{x.Ec, x.Count};
}

std::size_t Conn::ReadSome(net::mutable_buffer b, beast::error_code& ec, std::size_t wait_for) {
  ec = {};
  if (closed_) {
    ec = net::error::bad_descriptor;
    return 0;
  }
  if (Clock::now() >= read_deadline_) {
    ec = beast::error::timeout;
    return 0;
  }
  for (;;) {
    ssize_t r = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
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
    setReadLowWater(std::min(wait_for, b.size()));
    if (!pollReady(POLLIN, read_deadline_)) break;
  }
  auto w = waitOnLoop([&](auto done) {
    stream_.expires_at(read_deadline_);
    stream_.async_read_some(b, done);
  });
  ec = w.Ec;
  return w.N;
}

bool Conn::WriteBuffers(Buffers& bufs, bool more) {
  if (broken_ || closed_) return false;
  if (inline_) return writeInline(bufs);
  if (Clock::now() >= write_deadline_) {
    broken_ = true;
    return false;
  }
  for (;;) {
    if (!sendSome(bufs, more)) return false;
    if (bufs.empty()) return true;
    if (!pollReady(POLLOUT, write_deadline_)) break;
  }
  auto w = waitOnLoop([&](auto done) {
    stream_.expires_at(write_deadline_);
    net::async_write(stream_, bufs, done);
  });
  if (w.Ec) {
    broken_ = true;
    return false;
  }
  return true;
}

// Sends what the socket takes now and drops it from `bufs`; false when the connection broke.
bool Conn::sendSome(Buffers& bufs, bool more) {
  const ssize_t n = sendBuffers(fd_, bufs, more);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      broken_ = true;
      return false;
    }
    return true;
  }
  consume(bufs, static_cast<std::size_t>(n));
  return true;
}

// On the loop nothing waits: what the socket does not take now is kept and sent after the
// handler returns.
bool Conn::writeInline(Buffers& bufs) {
  if (pending_out_.empty() && !sendSome(bufs, false)) return false;
  for (const auto& b : bufs) pending_out_.append(static_cast<const char*>(b.data()), b.size());
  return true;
}

bool Conn::SendFromFile(std::string_view data, int file, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (broken_ || closed_) return false;
    if (Clock::now() >= write_deadline_) {
      broken_ = true;
      return false;
    }
    ssize_t n = -1;
    if (no_sendfile_ || !opt_.Sendfile) {
      errno = EINVAL;  // as the kernel answers when it cannot send from this file
    } else {
      off_t off = static_cast<off_t>(offset + done);
      n = ::sendfile(fd_, file, &off, data.size() - done);
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!pollReady(POLLOUT, write_deadline_) && !waitWritable()) {
        broken_ = true;
        return false;
      }
      continue;
    }
    if (n == 0 || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ESPIPE ||
        errno == EOVERFLOW) {
      // The kernel will not send from this file, or it holds fewer bytes than promised: the
      // same bytes from memory.
      no_sendfile_ = true;
      Buffers rest{net::buffer(data.substr(done))};
      return WriteBuffers(rest);
    }
    broken_ = true;  // the client is gone
    return false;
  }
  return true;
}

// Waits on the handler's own thread until the socket is ready for `events` (or has failed),
// while `deadline` is ahead. A wait handed to the loop costs two thread switches and the
// loop's bookkeeping each time a transfer outruns its peer; this costs one poll. False when
// the deadline passed first: the wait then goes to the loop, which applies the time-out as
// for every other wait (closing the socket before the handler wakes).
bool Conn::pollReady(short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, INT_MAX)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Waits until the socket takes more bytes, within the write deadline. sendfile has no place in
// beast::tcp_stream, so this wait keeps the same deadline on a timer of its own, and on expiry
// closes the socket as the stream does.
bool Conn::waitWritable() {
  auto w = waitOnLoop([&](auto done) {
    if (!wait_timer_) wait_timer_.emplace(loop_.Ioc);
    auto settled = std::make_shared<bool>(false);
    wait_timer_->expires_at(write_deadline_);
    wait_timer_->async_wait(
        [self = shared_from_this(), done, settled](const beast::error_code& ec) {
          if (*settled || ec) return;
          *settled = true;
          self->stream_.close();
          done(beast::error::timeout, 0);
        });
    stream_.socket().async_wait(TCP::socket::wait_write, [self = shared_from_this(), done,
                                                          settled](const beast::error_code& ec) {
      if (*settled) return;
      *settled = true;
      self->wait_timer_->cancel();
      done(ec, 0);
    });
  });
  return !w.Ec;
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
    Buffers cont{net::buffer(kContinue)};
    if (!WriteBuffers(cont)) {
      body_error_ = Error{Errc::kIo, "write: broken connection"};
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
    const auto left = parser_->content_length_remaining();
    if (buf_.size() == 0 && !parser_->chunked() && left && *left > 0 && body.size > 0) {
      // Straight into the handler's buffer, as much as it asks for in one read: no copy, and
      // no bytes of a following request taken.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(body.size, *left));
      const std::size_t n = ReadSome(net::mutable_buffer(body.data, want), ec, want);
      if (ec == net::error::eof) {
        ec = {};
        parser_->put_eof(ec);
        return;
      }
      if (ec) return;
      parser_->put(net::const_buffer(body.data, n), ec);
      return;
    }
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
    const std::size_t n = ReadSome(buf_.prepare(room), ec);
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
  // Nothing may wait on the loop; the connection then closes after the reply.
  if (inline_) return false;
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

}  // namespace

void StartConn(std::shared_ptr<Engine> engine, Loop& loop, TCP::socket sock,
               Clock::time_point accepted) {
  // Out of memory: this connection is dropped (its socket closes), the server goes on.
  std::shared_ptr<Conn> c;
  try {
    c = std::make_shared<Conn>(engine, loop, std::move(sock), accepted);
  } catch (...) {
    engine->ConnClosed();  // counted at the accept; a Conn gives it back when it ends
    return;
  }
  try {
    c->Start();
  } catch (...) {
  }
}

}  // namespace tarnvale::platform::http::detail
