// The request body. The loop reads it before the dispatch when the route's rule says so
// (BodyRule kBuffer, kCount): a body that trickles in then holds a timer and what came so far,
// no thread. Otherwise the handler's thread reads it as the handler asks. Either way the bytes
// go straight into the destination when the body has a length and nothing is held, else
// through the connection's buffer and Beast's parser, with the chunk framing bounded.

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <cstring>

#include "platform/http/conn.hpp"

namespace tarnvale::platform::http::detail {

namespace {

// Beast's parser holds a chunk-size line, and the last chunk with its trailer section, whole in
// the read buffer before it parses them, and bounds neither.
constexpr std::size_t kMaxChunkLine = 4 * 1024;
constexpr std::size_t kMaxTrailer = 8 * 1024;
constexpr std::uint64_t kMaxDrain = 256 * 1024;   // unread request body we still swallow
constexpr std::size_t kLoopReadSize = 16 * 1024;  // a chunked body's read on the loop
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kTooLarge = R"({"error":"request body too large"})";

constexpr std::string_view kBusy = R"({"error":"server busy"})";

void busyHandler(ResponseWriter& w, Request&) { WriteError(w, 503, kBusy); }

void tooLargeHandler(ResponseWriter& w, Request&) {
  w.Header().Set("Connection", "close");
  WriteError(w, 413, kTooLarge);
}

// Where the loop reads body bytes to: one buffer per loop thread, emptied before the loop turns
// to another connection (kept bytes are copied out, counted ones dropped).
std::span<char> loopScratch() {
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf = std::make_unique<char[]>(kReadLowWaterMax);
  return {buf.get(), kReadLowWaterMax};
}

// The callbacks of a body read on the loop: the loop owns the exchange and the input until the
// dispatch.
void onLoopBody() TV_ASSERT_CAPABILITY(loop_side) TV_ASSERT_CAPABILITY(handler_side)
    TV_ASSERT_CAPABILITY(input_side) {
  loop_side.Assert();
  handler_side.Assert();
  input_side.Assert();
}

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

}  // namespace

// ---------------------------------------------------------------------------------------------
// The Request handlers see

void ConnRequest::Open(std::string method, std::string target, detail::Target parts,
                       Headers headers) {
  method_ = std::move(method);
  target_ = std::move(target);
  path_ = std::move(parts.Path);
  raw_query_ = std::move(parts.RawQuery);
  headers_ = std::move(headers);
}

const std::string& ConnRequest::RemoteAddr() const { return c_.Remote(); }
const std::string& ConnRequest::LocalAddr() const { return c_.Local(); }

// A handler calls these on its own thread, which owns the exchange while it runs.
const Ctx& ConnRequest::Context() const {
  handler_side.Assert();
  return c_.Context();
}

Result<std::size_t> ConnRequest::ReadBody(std::span<char> buf) {
  handler_side.Assert();
  return c_.ReadBody(buf);
}

std::optional<std::uint64_t> ConnRequest::CountedBody() const {
  handler_side.Assert();
  return c_.CountedBody();
}

std::optional<std::uint64_t> Conn::CountedBody() const {
  const Exchange& x = *exch_;
  if (!x.ReadByLoop || x.Rule.How != BodyRule::Mode::kCount) return std::nullopt;
  return x.Counted;
}

// ---------------------------------------------------------------------------------------------
// Read by the loop before the dispatch

// Starts reading the body on the loop when the route's rule asks for it; false when the
// handler reads it itself (or there is none).
bool Conn::readBodyFirst() {
  Exchange& x = *exch_;
  if (x.BodyDone || !opt_.Body) return false;
  x.Rule = opt_.Body(x.Req);
  if (x.Rule.How == BodyRule::Mode::kHandler) return false;
  x.ReadByLoop = true;
  phase_ = Phase::kBody;
  if (const auto declared = x.Parser.content_length();
      x.Rule.How == BodyRule::Mode::kBuffer && declared && *declared > x.Rule.Limit) {
    refuseBody();  // from the length alone: no 100 Continue, no byte read
    return true;
  }
  // The memory of a body with a length is taken at once, before the client is asked for it.
  if (const auto declared = x.Parser.content_length();
      x.Rule.How == BodyRule::Mode::kBuffer && declared && !holdMore(*declared)) {
    refuseBusy();
    return true;
  }
  if (!body_timer_) body_timer_ = std::make_unique<net::steady_timer>(loop_.Ioc);
  body_timer_->expires_at(read_deadline_);
  body_timer_->async_wait([self = shared_from_this()](const beast::error_code& ec) {
    if (ec) return;  // cancelled: the body is in
    onLoopBody();
    // As the stream's expiry does: the socket closes, the wait below ends with an error.
    if (self->phase_ == Phase::kBody) self->stream_.close();
  });
  if (x.ExpectContinue) {
    x.ContinueSent = true;
    net::async_write(stream_.socket(), net::buffer(kContinue),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       onLoopBody();
                       if (self->phase_ != Phase::kBody) return;
                       if (ec) {
                         self->exch_->Closed = !self->stream_.socket().is_open();
                         self->exch_->BodyError = Error{Errc::kIo, "write: broken connection"};
                         self->bodyIn();
                         return;
                       }
                       self->pumpBody();
                     });
    return true;
  }
  pumpBody();
  return true;
}

// Reads what the socket has; waits for more, or dispatches once the body is in (or failed, or
// is over the counting limit).
void Conn::pumpBody() {
  Exchange& x = *exch_;
  auto& body = x.Parser.get().body();
  const std::span<char> scratch = loopScratch();
  const bool keep = x.Rule.How == BodyRule::Mode::kBuffer;
  while (!x.Parser.is_done()) {
    // Never more than one byte past the limit: that byte is enough to refuse (or to say the
    // count ran over). What is kept is read a little at a time, what is counted in large reads.
    const std::uint64_t so_far = keep ? x.Held.size() : x.Counted;
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(
        {keep ? kReadBufferSize : scratch.size(), x.Rule.Limit + 1 - so_far}));
    body.data = scratch.data();
    body.size = room;
    beast::error_code ec;
    readBodySome(ec, /*wait=*/false);
    const std::size_t got = room - body.size;
    if (keep) {
      if (!holdMore(x.Held.size() + got)) {
        refuseBusy();
        return;
      }
      x.Held.append(scratch.data(), got);
    } else {
      x.Counted += got;
    }
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == net::error::would_block) {
      awaitBody();
      return;
    }
    if (ec) {
      x.BodyError = readError(ec);
      break;
    }
    if (keep && x.Held.size() > x.Rule.Limit) {
      std::string().swap(x.Held);
      refuseBody();
      return;
    }
    if (!keep && x.Counted > x.Rule.Limit) break;  // the rest is not read
  }
  bodyIn();
}

void Conn::awaitBody() {
  // The kernel wakes the loop once the bytes of one read are there rather than at every
  // segment (a large upload), never past the body's end.
  const auto& p = exch_->Parser;
  const auto left = p.content_length_remaining();
  std::size_t want = 1;
  if (left && !p.chunked() && buf_.size() == 0) {
    want = static_cast<std::size_t>(std::min<std::uint64_t>(*left, kReadLowWaterMax));
  }
  setReadLowWater(want);
  stream_.socket().async_wait(TCP::socket::wait_read,
                              [self = shared_from_this()](const beast::error_code& ec) {
                                onLoopBody();
                                self->onBodyReady(ec);
                              });
}

void Conn::onBodyReady(const beast::error_code& ec) {
  if (phase_ != Phase::kBody) return;
  if (ec) {
    // The read time-out closed the socket: the handler runs, its reply goes nowhere.
    exch_->Closed = !stream_.socket().is_open();
    exch_->BodyError = Error{Errc::kIo, "read: i/o timeout"};
    bodyIn();
    return;
  }
  pumpBody();
}

void Conn::bodyIn() {
  Exchange& x = *exch_;
  if (body_timer_) body_timer_->cancel();
  if (!x.Closed) setReadLowWater(1);
  x.BodyDone = x.Parser.is_done();
  try {
    runHandler();
  } catch (...) {
    close();  // out of memory handing the exchange over
  }
}

// Takes what `bytes` of held body need beyond what the exchange has taken already.
bool Conn::holdMore(std::uint64_t bytes) {
  Exchange& x = *exch_;
  if (bytes <= x.HeldTaken) return true;
  if (!engine_->TakeBodyBytes(bytes - x.HeldTaken)) return false;
  x.HeldTaken = bytes;
  return true;
}

// The bound on held bodies is reached: 503 from the loop, as at the bound on handlers, and the
// connection closes after it.
void Conn::refuseBusy() {
  if (body_timer_) body_timer_->cancel();
  std::string().swap(exch_->Held);
  phase_ = Phase::kHandler;
  runOnLoop(busyHandler);
}

// A body over the route's limit: 413 from the loop, and the connection closes after it.
void Conn::refuseBody() {
  if (body_timer_) body_timer_->cancel();
  phase_ = Phase::kHandler;
  runOnLoop(tooLargeHandler);
}

Result<std::size_t> Conn::readHeld(std::span<char> out) {
  Exchange& x = *exch_;
  const std::size_t n = std::min(out.size(), x.Held.size() - x.HeldAt);
  if (n > 0) std::memcpy(out.data(), x.Held.data() + x.HeldAt, n);
  x.HeldAt += n;
  if (n > 0 || out.empty()) return n;
  if (x.BodyError) return std::unexpected(*x.BodyError);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Reading

Result<void> Conn::sendContinue() {
  Exchange& x = *exch_;
  if (x.ResponseStarted) {
    // The client is still waiting for leave to send; it will never come now.
    x.BodyError = Error{Errc::kIo, "http: request body not sent (no 100 Continue)"};
    return std::unexpected(*x.BodyError);
  }
  x.ContinueSent = true;
  Buffers cont{net::buffer(kContinue)};
  if (!WriteBuffers(cont)) {
    x.BodyError = Error{Errc::kIo, "write: broken connection"};
    return std::unexpected(*x.BodyError);
  }
  return {};
}

Result<std::size_t> Conn::ReadBody(std::span<char> out) {
  Exchange& x = *exch_;
  if (x.ReadByLoop) return readHeld(out);
  if (x.BodyDone) return 0;
  if (x.BodyError) return std::unexpected(*x.BodyError);
  if (out.empty()) return 0;
  if (x.ExpectContinue && !x.ContinueSent) {
    if (auto sent = sendContinue(); !sent) return std::unexpected(sent.error());
  }
  input_side.Assert();  // until the body is in, its bytes are this thread's to read
  auto& body = x.Parser.get().body();
  std::size_t got = 0;
  while (got == 0 && !x.Parser.is_done()) {
    body.data = out.data();
    body.size = out.size();
    beast::error_code ec;
    readBodySome(ec, /*wait=*/true);
    got = out.size() - body.size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      x.BodyError = readError(ec);
      if (got > 0) return got;
      return std::unexpected(*x.BodyError);
    }
  }
  if (x.Parser.is_done()) bodyFinished();
  return got;
}

void Conn::bodyFinished() {
  Exchange& x = *exch_;
  x.BodyDone = true;
  setReadLowWater(1);  // the hang-up watch and the next request head wait for any byte
  if (x.InHandler && x.ContextWanted) startWatch();
}

// Beast's read_some for the body, with one addition: at a chunk boundary the pending bytes are
// checked before the parser sees them, so an endless chunk-size line or trailer section ends
// the request instead of growing the buffer.
void Conn::readBodySome(beast::error_code& ec, bool wait) {
  ec = {};
  for (;;) {
    if (buf_.size() == 0) {
      if (directRead() > 0) {
        // Straight into the handler's buffer: no copy, and no bytes of a following request taken.
        auto& body = exch_->Parser.get().body();
        const std::size_t want = directRead();
        const std::size_t n = readSome(net::mutable_buffer(body.data, want), ec, want, wait);
        if (ec == net::error::eof) {
          ec = {};
          exch_->Parser.put_eof(ec);
          return;
        }
        if (!ec) exch_->Parser.put(net::const_buffer(body.data, n), ec);
        return;
      }
    } else if (parseHeld(ec)) {
      return;
    }
    if (!fillBuffer(ec, wait)) return;
  }
}

// How much of a body with a length can be received straight into the handler's buffer: as
// much as it asks for in one read, never past the body's end. 0 for a chunked body.
std::size_t Conn::directRead() const {
  const auto& p = exch_->Parser;
  const auto left = p.content_length_remaining();
  if (p.chunked() || !left) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(p.get().body().size, *left));
}

// Hands the held bytes to the parser. True when this read is over (bytes given, the body's
// end, or `ec` set); false when the parser needs more bytes.
bool Conn::parseHeld(beast::error_code& ec) {
  Exchange& x = *exch_;
  auto& body = x.Parser.get().body();
  const bool at_chunk_head = x.Parser.chunked() && x.ChunkLeft == 0;
  if (at_chunk_head) {
    auto pending = buf_.data();
    if (!chunkHeadWithinLimits({static_cast<const char*>(pending.data()), pending.size()})) {
      ec = bhttp::error::bad_chunk;
      return true;
    }
  }
  const std::size_t room = body.size;
  buf_.consume(x.Parser.put(buf_.data(), ec));
  // Bytes handed out count against the chunk only once its header was parsed.
  if (!at_chunk_head) x.ChunkLeft -= std::min<std::uint64_t>(x.ChunkLeft, room - body.size);
  if (ec != bhttp::error::need_more) return true;
  ec = {};
  return false;
}

// One read into the connection's buffer. False when this read is over: the client ended (the
// parser is told) or `ec` is set.
bool Conn::fillBuffer(beast::error_code& ec, bool wait) {
  // A flat_buffer starts tiny; without room Beast would read a large body 512 bytes at a time.
  // On the loop, where many slow bodies may wait at once, the buffer stays small.
  const std::size_t room =
      std::min(wait ? kReadBufferSize : kLoopReadSize, buf_.max_size() - buf_.size());
  if (room == 0) {
    ec = bhttp::error::buffer_overflow;
    return false;
  }
  const std::size_t n = readSome(buf_.prepare(room), ec, 1, wait);
  buf_.commit(n);
  if (ec == net::error::eof) {
    // As Beast does: a body that runs to the close ends there, any other is cut short.
    ec = {};
    exch_->Parser.put_eof(ec);
    return false;
  }
  return !ec;
}

bool Conn::SettleBody() {
  Exchange& x = *exch_;
  if (x.BodyDone) return true;
  if (x.BodyError) return false;
  // Nothing may wait on the loop, and what the loop did not read is beyond the route's limit:
  // the connection then closes after the reply.
  if (x.Inline || x.ReadByLoop) return false;
  // The client waits for 100 Continue before it sends: answering now and closing is cheaper
  // than inviting a body nobody reads.
  if (x.ExpectContinue && !x.ContinueSent) return false;
  if (auto left = x.Parser.content_length_remaining(); left && *left > kMaxDrain) return false;
  std::array<char, 16 * 1024> scratch;
  std::uint64_t drained = 0;
  while (!x.BodyDone) {
    auto n = ReadBody(scratch);
    if (!n) return false;
    drained += *n;
    if (drained > kMaxDrain) return false;
  }
  return true;
}

}  // namespace tarnvale::platform::http::detail
