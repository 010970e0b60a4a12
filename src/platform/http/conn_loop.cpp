// The loop side of a connection: request heads read with Beast's asynchronous reads, the
// handler dispatched to the pool (or run on the loop when it never blocks), hang-ups watched
// while it runs, the idle wait between requests, and the ways a connection closes.
//
// Waiting for a request holds no thread: the loop reads the head under beast::tcp_stream's
// expiry (the read time-out from the first byte); the idle time-out between requests is the
// loop's (Loop::LinkIdle).

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "platform/http/conn.hpp"

namespace tarnvale::platform::http::detail {

namespace {

constexpr std::size_t kIdleRead = 1024;   // the first read after waiting idle
constexpr std::size_t kWatchRead = 4096;  // a read ahead while the handler runs
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::string_view kBusy = R"({"error":"server busy"})";

bool isHTTPParseError(const beast::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category();
}

void busyHandler(ResponseWriter& w, Request&) { WriteError(w, 503, kBusy); }

// The callbacks the loop runs for a connection say so first: the analysis takes the loop
// thread's roles from here. Between requests, and while no handler runs, the loop owns the
// exchange and the input as well.
void onLoopIdle() TV_ASSERT_CAPABILITY(loop_side) TV_ASSERT_CAPABILITY(handler_side)
    TV_ASSERT_CAPABILITY(input_side) {
  loop_side.Assert();
  handler_side.Assert();
  input_side.Assert();
}

}  // namespace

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
  onLoopIdle();
  // The whole first request must arrive within the read time-out of the accept.
  stream_.expires_at(read_deadline_);
  readHead();
}

void Conn::Evict() {
  // Closed at once, even when a request has just come and waits to be read: else no room would
  // be made. Clients send a request that finds its kept-alive connection closed again.
  loop_side.Assert();  // the idle list is the loop's
  close();
}

void Conn::readHead() {
  phase_ = Phase::kHead;
  exch_ = std::make_unique<Exchange>(*this, *engine_);
  Exchange& x = *exch_;
  x.OnChunk = [&x](std::uint64_t size, std::string_view, beast::error_code&) {
    handler_side.Assert();  // the parser runs where the body is read
    x.ChunkLeft = size;
  };
  x.Parser.header_limit(header_limit_);
  x.Parser.body_limit(boost::none);  // handlers limit bodies themselves
  x.Parser.on_chunk_header(x.OnChunk);
  if (buf_.size() > 0) {
    // Bytes already here (pipelined, or the first read after an idle wait) often hold the
    // whole head.
    beast::error_code ec;
    const std::size_t n = x.Parser.put(buf_.data(), ec);
    buf_.consume(n);
    if (ec != bhttp::error::need_more) {
      onHead(ec, n);
      return;
    }
  }
  bhttp::async_read_header(stream_, buf_, x.Parser,
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             onLoopIdle();
                             self->onHead(ec, n);
                           });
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
  auto target = ParseTarget(exch_->Parser.get().target());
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
  Exchange& x = *exch_;
  const auto& msg = x.Parser.get();
  Headers headers;
  std::size_t n = 0, bytes = 0;
  for (const auto& f : msg) {
    ++n;
    bytes += f.name_string().size() + f.value().size();
  }
  headers.Reserve(n, bytes);
  for (const auto& f : msg) headers.Add(f.name_string(), f.value());
  const bool http11 = msg.version() >= 11;
  x.Req.Open(std::string(msg.method_string()), std::string(msg.target()), std::move(target),
             std::move(headers));
  x.Writer.Open(msg.method() == bhttp::verb::head, http11, x.Parser.keep_alive());
  x.ExpectContinue = http11 && beast::iequals(msg[bhttp::field::expect], "100-continue");
  x.BodyDone = x.Parser.is_done();
  x.InHandler = true;
  if (readBodyFirst()) return;  // runHandler once the body is in
  runHandler();
}

void Conn::runHandler() {
  Exchange& x = *exch_;
  phase_ = Phase::kHandler;
  const Handler& handler = engine_->Handler();
  if (x.BodyDone && opt_.NeverBlocks && opt_.NeverBlocks(x.Req)) {
    runOnLoop(handler);
    return;
  }
  busy_.emplace(loop_.Ioc.get_executor());  // the loop must outlive the handler
  // From here the exchange is the pool thread's until it posts afterHandler.
  const bool started = engine_->Pool().TryRun([self = shared_from_this(), &handler]() mutable {
    handler_side.Assert();
    self->runExchange(handler);
    // The loop's share is the last: the connection ends on its own thread.
    auto& ioc = self->loop_.Ioc;
    net::post(ioc, [self = std::move(self)] {
      onLoopIdle();
      self->afterHandler();
    });
  });
  if (!started) {
    busy_.reset();
    runOnLoop(busyHandler);
  }
}

void Conn::runOnLoop(const Handler& handler) {
  exch_->Inline = true;
  input_side.Assert();  // the loop reads nothing while its own handler runs
  runExchange(handler);
  afterHandler();
}

void Conn::afterHandler() {
  phase_ = Phase::kReply;
  exch_->HandlerDone = true;
  busy_.reset();
  if (exch_->WatchPending) {
    beast::error_code ec;
    stream_.socket().cancel(ec);  // onWatch goes on from here
    return;
  }
  finishExchange();
}

void Conn::finishExchange() {
  const bool keep = exch_->Keep;
  const bool linger = exch_->Linger;
  const bool usable = !exch_->Broken && !exch_->Closed;
  exch_.reset();
  if (!pending_out_.empty() && usable) {
    stream_.expires_at(write_deadline_);
    net::async_write(stream_, net::buffer(pending_out_),
                     [self = shared_from_this(), keep, linger](beast::error_code ec, std::size_t) {
                       onLoopIdle();
                       self->pending_out_.clear();
                       if (ec) {
                         self->close();
                       } else {
                         self->nextRequest(keep, linger);
                       }
                     });
    return;
  }
  pending_out_.clear();
  nextRequest(keep && usable, linger && usable);
}

void Conn::nextRequest(bool keep, bool linger) {
  if (!keep) {
    if (linger) {
      lingeringClose();
    } else {
      close();
    }
    return;
  }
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
  phase_ = Phase::kIdle;
  // An idle connection keeps no buffer: thousands of them should cost little.
  if (buf_.capacity() > kIdleRead) buf_.shrink_to_fit();
  loop_.LinkIdle(*this);  // the loop evicts it at the idle time-out
  engine_->ConnIdle();
  // The read starts once the loop has served what else is ready rather than at once: a read
  // now finds nothing (the client has only just been sent its reply) and costs a failed
  // system call before the wait. Under load the next request is often there by then.
  net::post(loop_.Ioc, [self = shared_from_this()] {
    onLoopIdle();
    if (self->phase_ == Phase::kClosed) return;  // evicted meanwhile
    self->stream_.socket().async_read_some(self->buf_.prepare(kIdleRead),
                                           [self](beast::error_code ec, std::size_t n) {
                                             onLoopIdle();
                                             self->onIdleRead(ec, n);
                                           });
  });
}

void Conn::onIdleRead(const beast::error_code& ec, std::size_t n) {
  loop_.UnlinkIdle(*this);
  if (phase_ == Phase::kClosed) return;  // evicted: the idle time-out, or room for a new one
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
  if (phase_ != Phase::kHandler || !stream_.socket().is_open()) return;
  const std::size_t room = std::min(kWatchRead, buf_.max_size() - buf_.size());
  if (room == 0) return;  // a client that sends this much ahead is not leaving
  stream_.expires_never();
  exch_->WatchPending = true;
  stream_.async_read_some(buf_.prepare(room),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            loop_side.Assert();
                            input_side.Assert();  // the body is in: the handler reads no more
                            self->onWatch(ec, n);
                          });
}

void Conn::onWatch(const beast::error_code& ec, std::size_t n) {
  Exchange& x = *exch_;
  x.WatchPending = false;
  buf_.commit(n);
  if (x.HandlerDone) {
    handler_side.Assert();  // the handler has returned: the exchange is the loop's again
    finishExchange();
    return;
  }
  if (!ec) {
    armWatch();
    return;
  }
  // End of stream, a reset, or the socket closed under a time-out: nobody waits for the reply.
  if (x.Watched) x.Watched->Cancel();
}

void Conn::replyError(bhttp::status status, std::string_view text) {
  exch_.reset();
  phase_ = Phase::kReply;
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>(status, 11);
  res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res->set("X-Content-Type-Options", "nosniff");
  res->set(bhttp::field::connection, "close");
  res->body() = std::string(text);
  res->prepare_payload();
  stream_.expires_after(opt_.WriteTimeout);
  bhttp::async_write(stream_, *res,
                     [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                       onLoopIdle();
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
  phase_ = Phase::kLinger;
  beast::error_code ec;
  stream_.socket().shutdown(TCP::socket::shutdown_send, ec);
  stream_.expires_after(kLingerTime);
  buf_.clear();
  lingerRead();
}

void Conn::lingerRead() {
  stream_.async_read_some(buf_.prepare(std::min<std::size_t>(16 * 1024, buf_.max_size())),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            onLoopIdle();
                            if (ec) {
                              self->close();
                            } else {
                              self->lingerRead();
                            }
                          });
}

void Conn::close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  loop_.UnlinkIdle(*this);
  stream_.close();
}

// ---------------------------------------------------------------------------------------------
// The exchange on the handler's thread

void Conn::runExchange(const Handler& handler) {
  Exchange& x = *exch_;
  bool aborted = false;
  try {
    handler(x.Writer, x.Req);
  } catch (...) {
    aborted = true;  // handlers must not throw; drop the connection, as a half reply is worse
  }
  x.InHandler = false;
  if (x.Context) x.Context->Cancel();
  if (!aborted) x.Writer.Finish();
  setReadLowWater(1);  // a body left unread: the loop's next reads wait for any byte
  x.Keep = !aborted && !x.Broken && !x.Closed && !x.Writer.Failed() && !x.Writer.CloseAfter() &&
           x.BodyDone && !x.BodyError;
  // Unread request bytes at close() would reset the connection and could destroy the reply
  // before the client read it. A body that broke the framing leaves such bytes too (the rest
  // of an endless line, say); one that timed out or failed to read does not.
  x.Linger = !x.Keep && !x.Broken && !x.Closed && !x.BodyDone && (!x.BodyError || BodyMalformed());
}

const Ctx& Conn::Context() {
  Exchange& x = *exch_;
  if (!x.Context) x.Context = platform::Context::WithCancel(platform::Context::Background());
  // Hang-ups are watched only for handlers that ask for their context: one that never does
  // cannot notice a cancel.
  x.ContextWanted = true;
  if (x.InHandler && x.BodyDone) startWatch();
  return x.Context;
}

// Hang-ups are watched only once the body is in: before that, the client's data is ours to read,
// and a read error tells the handler all it needs.
void Conn::startWatch() {
  Exchange& x = *exch_;
  if (x.WatchAsked || x.Inline) return;
  x.WatchAsked = true;
  net::post(loop_.Ioc, [self = shared_from_this(), ctx = x.Context] {
    loop_side.Assert();
    input_side.Assert();  // the body is in: the handler reads no more
    self->exch_->Watched = ctx;
    self->armWatch();
  });
}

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
    loop_side.Assert();  // the engine starts a connection on its loop
    c->Start();
  } catch (...) {
  }
}

}  // namespace tarnvale::platform::http::detail
