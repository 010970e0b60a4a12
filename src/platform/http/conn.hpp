#pragma once
// One connection on its event loop, and the exchange (one request and its reply) in progress
// on it. Split by job: conn_loop.cpp (the loop side: heads, dispatch, hang-ups, idle waits,
// closing), conn_body.cpp (the request body), conn_writer.cpp (the response), conn_io.cpp (the
// socket calls of the handler's thread). Includes Asio and Beast: for those files only.
//
// Who touches what is stated with two roles and checked by clang (scripts/check-threads.sh):
// `loop_side` is the connection's loop thread; `handler_side` owns the exchange in progress:
// the loop from the head until the dispatch, then the thread that runs the handler, then the
// loop again once the handler has returned (and between requests); `input_side` reads the
// request's bytes: the loop, but the handler's thread while it reads the body (the loop reads
// ahead only once the body is in). What two touch at once is guarded by a mutex, or is
// thread-safe by itself (the context's cancel).

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/engine.hpp"
#include "platform/thread_annotations.hpp"

namespace tarnvale::platform::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using TCP = net::ip::tcp;
using Buffers = std::vector<net::const_buffer>;

inline constexpr std::size_t kBufferSize = 4096;  // body bytes held before the header goes out
inline constexpr std::size_t kReadBufferSize = 64 * 1024;    // one read from the socket
inline constexpr std::size_t kReadLowWaterMax = 256 * 1024;  // body bytes a waiting read asks for

// The roles (see the top of this file). Empty: they exist for the analysis only.
inline constinit Role loop_side;
inline constinit Role handler_side;
inline constinit Role input_side;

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

using RequestParser = bhttp::request_parser<InPlaceBody>;

class Conn;

// The Request handlers see. Filled at the dispatch; empty while the head is read.
class ConnRequest final : public Request {
 public:
  explicit ConnRequest(Conn& c) : c_(c) {}
  void Open(std::string method, std::string target, detail::Target parts, Headers headers);

  const std::string& Method() const override { return method_; }
  const std::string& Path() const override { return path_; }
  const std::string& Target() const override { return target_; }
  std::optional<std::string> Query(std::string_view key) const override {
    return QueryValue(raw_query_, key);
  }
  const Headers& Header() const override { return headers_; }
  const std::string& RemoteAddr() const override;
  const std::string& LocalAddr() const override;
  const Ctx& Context() const override;
  Result<std::size_t> ReadBody(std::span<char> buf) override;
  std::optional<std::uint64_t> CountedBody() const override;

 private:
  Conn& c_;
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_query_;
  Headers headers_;
};

// The ResponseWriter: body bytes are held until Flush or until more than kBufferSize are
// pending. A reply complete before that goes out with Content-Length; otherwise in chunks on
// HTTP/1.1 (each flush one chunk, one sendmsg), or with the handler's own Content-Length.
// Used by the thread that runs the handler only.
class ConnWriter final : public ResponseWriter {
 public:
  explicit ConnWriter(Conn& c) : c_(c) {}
  void Open(bool head, bool http11, bool keep_alive);

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool WriteFromFile(std::string_view data, int fd, std::uint64_t offset) override;
  bool Flush() override;

  // After the handler returned: sends what is left and ends the body.
  void Finish();
  bool Failed() const { return failed_; }
  bool CloseAfter() const { return close_; }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };

  bool bodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }
  // The kinds of write: what is held (and `extra`) as the body goes on; the end of the body;
  // a piece sent from a file. Each sends the header first if it has not gone yet.
  bool emitHeld(std::string_view extra);
  bool emitFinal();
  bool emitFile(std::string_view data, int fd, std::uint64_t offset);
  // Puts the header (when still owed) and the CRLF a file's chunk owes into `out`. False when
  // the reply failed; `replaced` is set when a 400 took the handler's reply's place.
  bool startWrite(Buffers& out, bool final, std::size_t pending, bool& replaced);
  // The held bytes and `extra` as the framing carries them.
  void frameBody(Buffers& out, std::string_view extra, bool final);
  bool sent(Buffers& out, bool more = false);
  void replaceWithBadRequest();
  bool fail();
  void chooseFraming(bool final, std::size_t pending);
  // The status line and fields, ending with the empty line; false when a field cannot be sent.
  bool buildHeader(std::string& head, bool final, std::size_t pending);

  Conn& c_;
  bool head_ = false;
  bool http11_ = true;
  Headers header_;  // the handler's
  Headers sent_;    // as of WriteHeader
  int status_ = 0;
  bool wrote_header_ = false;
  bool header_sent_ = false;
  bool failed_ = false;
  bool replaced_ = false;  // a 400 went out in place of the handler's reply
  bool close_ = false;
  bool crlf_owed_ = false;  // a chunk sent from a file still lacks its CRLF
  Framing framing_ = Framing::kNone;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
  std::string buf_;
  std::array<char, 32> chunk_line_{};  // a chunk's size line
};

// What one request needs from its head to its reply. Made new for each request, so nothing of
// one request is seen by the next.
struct Exchange {
  Exchange(Conn& c, Engine& e) : Req(c), Writer(c), Server(e) {}
  ~Exchange() { Server.GiveBodyBytes(HeldTaken); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The request's parser, engaged from the first byte of the head to the end of the reply.
  RequestParser Parser TV_GUARDED_BY(handler_side);
  // Data bytes of the current chunk not yet handed out; 0 at a chunk boundary.
  std::uint64_t ChunkLeft TV_GUARDED_BY(handler_side) = 0;
  std::function<void(std::uint64_t, std::string_view, beast::error_code&)> OnChunk
      TV_GUARDED_BY(handler_side);
  ConnRequest Req TV_GUARDED_BY(handler_side);
  ConnWriter Writer TV_GUARDED_BY(handler_side);

  // The handler's side.
  Ctx Context TV_GUARDED_BY(handler_side);
  bool Inline TV_GUARDED_BY(handler_side) = false;  // the handler runs on the loop
  bool ExpectContinue TV_GUARDED_BY(handler_side) = false;
  bool ContinueSent TV_GUARDED_BY(handler_side) = false;
  bool BodyDone TV_GUARDED_BY(handler_side) = false;
  bool InHandler TV_GUARDED_BY(handler_side) = false;      // hang-ups matter only while it runs
  bool ContextWanted TV_GUARDED_BY(handler_side) = false;  // the handler asked for its context
  bool WatchAsked TV_GUARDED_BY(handler_side) = false;  // the loop was asked to watch for hang-ups
  std::optional<Error> BodyError TV_GUARDED_BY(handler_side);  // what remains must not be parsed
  // How the body is read; the loop read it before the dispatch (ReadByLoop): the bytes are in
  // Held (kBuffer, handed out from HeldAt on) or were counted (kCount).
  BodyRule Rule TV_GUARDED_BY(handler_side){BodyRule::Mode::kHandler, 0};
  bool ReadByLoop TV_GUARDED_BY(handler_side) = false;
  std::string Held TV_GUARDED_BY(handler_side);
  std::size_t HeldAt TV_GUARDED_BY(handler_side) = 0;
  std::uint64_t Counted TV_GUARDED_BY(handler_side) = 0;
  // Bytes of the server's bound on held bodies taken for Held (given back with the exchange).
  Engine& Server;
  std::uint64_t HeldTaken TV_GUARDED_BY(handler_side) = 0;
  bool ResponseStarted TV_GUARDED_BY(handler_side) = false;
  bool Broken TV_GUARDED_BY(handler_side) = false;  // a write failed: nothing more can be sent
  // The loop closed the socket (a time-out): no more calls on the descriptor.
  bool Closed TV_GUARDED_BY(handler_side) = false;
  bool Keep TV_GUARDED_BY(handler_side) = false;    // the connection serves another request
  bool Linger TV_GUARDED_BY(handler_side) = false;  // unread request bytes: close politely

  // The loop's side while the handler runs.
  Ctx Watched TV_GUARDED_BY(loop_side);                // cancelled when the client hangs up
  bool WatchPending TV_GUARDED_BY(loop_side) = false;  // a read-ahead is outstanding
  bool HandlerDone TV_GUARDED_BY(loop_side) = false;

  // A wait of the handler's thread for an operation it handed to the loop.
  Mutex Mu;
  std::condition_variable Cv;
  bool Done TV_GUARDED_BY(Mu) = false;
  beast::error_code Ec TV_GUARDED_BY(Mu);
  std::size_t Count TV_GUARDED_BY(Mu) = 0;
  bool SocketClosed TV_GUARDED_BY(Mu) = false;
};

class Conn final : public IdleConn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Engine> engine, Loop& loop, TCP::socket sock, Clock::time_point accepted);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // What the connection is doing; each phase says what exists: the exchange from kHead to
  // kReply, a handler running only in kHandler.
  enum class Phase {
    kHead,     // reading a request head
    kBody,     // the loop reads the body before the dispatch (BodyRule kBuffer, kCount)
    kHandler,  // the handler runs (on the pool, or on the loop)
    kReply,    // the handler has returned; what it left for the socket goes out
    kIdle,     // between requests: no exchange, no buffer
    kLinger,   // the reply is out; unread request bytes are drained before the close
    kClosed,
  };

  // On the loop.
  void Start() TV_REQUIRES(loop_side);
  void Evict() override;

  // For the request and writer of the exchange in progress, on the thread of its handler.
  Result<std::size_t> ReadBody(std::span<char> out) TV_REQUIRES(handler_side);
  // Called right before the response header goes out. Swallows a small unread body so the
  // connection can serve the next request; false when it cannot be reused.
  bool SettleBody() TV_REQUIRES(handler_side);
  // Sends `bufs`: one sendmsg when the socket takes it all, else the rest once it can. `more`:
  // further bytes follow at once (they share a segment).
  bool WriteBuffers(Buffers& bufs, bool more = false) TV_REQUIRES(handler_side);
  // Sends `data`, which are also the bytes of `file` from `offset`, from the file's pages.
  bool SendFromFile(std::string_view data, int file, std::uint64_t offset)
      TV_REQUIRES(handler_side);
  void MarkResponseStarted() TV_REQUIRES(handler_side) { exch_->ResponseStarted = true; }
  // The request body broke the HTTP framing (not a time-out or a client gone).
  bool BodyMalformed() const TV_REQUIRES(handler_side) {
    const std::optional<Error>& e = exch_->BodyError;
    return e && e->Code == Errc::kParse;
  }
  // The handler runs on the loop: nothing may block.
  bool Inline() const TV_REQUIRES(handler_side) { return exch_->Inline; }
  const std::string& Remote() const { return remote_; }
  const std::string& Local() const { return local_; }
  const Ctx& Context() TV_REQUIRES(handler_side);
  std::optional<std::uint64_t> CountedBody() const TV_REQUIRES(handler_side);

 private:
  struct Waited {
    beast::error_code Ec;
    std::size_t N = 0;
  };

  // Loop side (conn_loop.cpp).
  void readHead() TV_REQUIRES(loop_side, handler_side, input_side);
  void onHead(beast::error_code ec, std::size_t head_bytes)
      TV_REQUIRES(loop_side, handler_side, input_side);
  void dispatch(Target target) TV_REQUIRES(loop_side, handler_side, input_side);
  void runHandler() TV_REQUIRES(loop_side, handler_side, input_side);
  void runOnLoop(const Handler& handler) TV_REQUIRES(loop_side, handler_side);
  void afterHandler() TV_REQUIRES(loop_side, handler_side, input_side);
  void finishExchange() TV_REQUIRES(loop_side, handler_side, input_side);
  void nextRequest(bool keep, bool linger) TV_REQUIRES(loop_side, handler_side, input_side);
  void waitIdle() TV_REQUIRES(loop_side, input_side);
  void onIdleRead(const beast::error_code& ec, std::size_t n)
      TV_REQUIRES(loop_side, handler_side, input_side);
  void armWatch() TV_REQUIRES(loop_side, input_side);
  void onWatch(const beast::error_code& ec, std::size_t n) TV_REQUIRES(loop_side, input_side);
  void replyError(bhttp::status status, std::string_view text) TV_REQUIRES(loop_side, handler_side);
  void lingeringClose() TV_REQUIRES(loop_side, input_side);
  void lingerRead() TV_REQUIRES(loop_side, input_side);
  void close() TV_REQUIRES(loop_side);

  // The body read by the loop before the dispatch (conn_body.cpp).
  bool readBodyFirst() TV_REQUIRES(loop_side, handler_side, input_side);
  void pumpBody() TV_REQUIRES(loop_side, handler_side, input_side);
  void awaitBody() TV_REQUIRES(loop_side, handler_side, input_side);
  void onBodyReady(const beast::error_code& ec) TV_REQUIRES(loop_side, handler_side, input_side);
  void bodyIn() TV_REQUIRES(loop_side, handler_side, input_side);
  void refuseBody() TV_REQUIRES(loop_side, handler_side, input_side);
  bool holdMore(std::uint64_t bytes) TV_REQUIRES(loop_side, handler_side, input_side);
  void refuseBusy() TV_REQUIRES(loop_side, handler_side, input_side);

  // The exchange on the handler's thread (conn_loop.cpp, conn_body.cpp).
  void runExchange(const Handler& handler) TV_REQUIRES(handler_side);
  void bodyFinished() TV_REQUIRES(handler_side);
  void startWatch() TV_REQUIRES(handler_side);
  // `wait`: false on the loop, where a read that finds nothing fails with would_block.
  void readBodySome(beast::error_code& ec, bool wait) TV_REQUIRES(handler_side, input_side);
  bool parseHeld(beast::error_code& ec) TV_REQUIRES(handler_side, input_side);
  bool fillBuffer(beast::error_code& ec, bool wait) TV_REQUIRES(handler_side, input_side);
  std::size_t directRead() const TV_REQUIRES(handler_side, input_side);
  Result<void> sendContinue() TV_REQUIRES(handler_side);
  Result<std::size_t> readHeld(std::span<char> out) TV_REQUIRES(handler_side);

  // Socket calls of the handler's thread (conn_io.cpp).
  // One read from the socket for the body; blocks (on the loop) until bytes come. A read that
  // finds nothing waits until `wait_for` bytes are there (or the client ends or the receive
  // window fills): the bytes of a body the handler is known to want.
  // `wait` false: a read that finds nothing fails with would_block instead (on the loop).
  std::size_t readSome(net::mutable_buffer b, beast::error_code& ec, std::size_t wait_for = 1,
                       bool wait = true) TV_REQUIRES(handler_side, input_side);
  template <class Op>
  Waited waitOnLoop(Op op) TV_REQUIRES(handler_side);
  bool sendSome(Buffers& bufs, bool more) TV_REQUIRES(handler_side);
  bool pollReady(short events, Clock::time_point deadline) const;
  bool waitWritable() TV_REQUIRES(handler_side);
  bool writeInline(Buffers& bufs) TV_REQUIRES(handler_side);
  void setReadLowWater(std::size_t bytes) TV_REQUIRES(handler_side);

  const std::shared_ptr<Engine> engine_;
  Loop& loop_;
  const ServerOptions& opt_;
  const std::uint32_t header_limit_;
  beast::tcp_stream stream_;
  const int fd_;
  std::string remote_;
  std::string local_;

  // Across requests. The buffer holds pipelined bytes and never grows past the header limit
  // plus one read.
  beast::flat_buffer buf_ TV_GUARDED_BY(input_side);
  Clock::time_point read_deadline_ TV_GUARDED_BY(input_side);
  Clock::time_point write_deadline_ TV_GUARDED_BY(handler_side);
  bool no_sendfile_ TV_GUARDED_BY(handler_side) = false;  // the kernel refused sendfile once
  int read_low_water_ TV_GUARDED_BY(handler_side) = 1;    // the socket's SO_RCVLOWAT
  std::string pending_out_ TV_GUARDED_BY(handler_side);   // what an inline reply left to send

  Phase phase_ TV_GUARDED_BY(loop_side) = Phase::kHead;
  std::unique_ptr<net::steady_timer> wait_timer_ TV_GUARDED_BY(loop_side);
  std::unique_ptr<net::steady_timer> body_timer_ TV_GUARDED_BY(loop_side);  // the read time-out
  std::optional<net::executor_work_guard<net::io_context::executor_type>> busy_
      TV_GUARDED_BY(loop_side);

  // The exchange in progress: made at the head, dropped once its reply is out.
  std::unique_ptr<Exchange> exch_;
};

}  // namespace tarnvale::platform::http::detail
