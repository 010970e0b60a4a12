// The response: header built by hand (as Beast's serializer writes it), body held, framed by
// length or by chunks, sent by the connection's writes.

#include <algorithm>
#include <array>
#include <limits>

#include "platform/http/conn.hpp"
#include "platform/text/text.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace tarnvale::platform::http::detail {

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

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

// Every field of `name` from index `i` on, when `i` is where the name first appears: fields of
// one name go out together, where the name first appears. False when one cannot be sent.
bool appendFieldsNamed(std::string& head, const Headers& h, std::size_t i) {
  const std::string_view name = h[i].first;
  if (!validFieldName(name)) return true;
  for (std::size_t k = 0; k < i; ++k) {
    if (text::AsciiEqualsIgnoreCase(h[k].first, name)) return true;
  }
  for (std::size_t j = i; j < h.Size(); ++j) {
    const auto [other, value] = h[j];
    if (j != i && !text::AsciiEqualsIgnoreCase(other, name)) continue;
    if (!appendField(head, other, value)) return false;
  }
  return true;
}

void appendStatusLine(std::string& head, int status) {
  const auto code = static_cast<unsigned>(status);
  head += "HTTP/1.1 ";
  head += static_cast<char>('0' + code / 100);
  head += static_cast<char>('0' + code / 10 % 10);
  head += static_cast<char>('0' + code % 10);
  head += ' ';
  if (bhttp::int_to_status(code) == bhttp::status::unknown) {
    head += "status code ";
    head += std::to_string(status);
  } else {
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
    head.append(reason.data(), reason.size());
  }
  head += "\r\n";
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

// A chunk's size line ("1a2b\r\n", lower-case hex as Beast writes it) into `line`.
std::string_view chunkSizeLine(std::array<char, 32>& line, std::size_t n) {
  auto end = line.end();
  *--end = '\n';
  *--end = '\r';
  auto it = end;
  do {
    *--it = "0123456789abcdef"[n & 0xf];
    n >>= 4;
  } while (n != 0);
  return {it, line.end()};
}

}  // namespace

void ConnWriter::Open(bool head, bool http11, bool keep_alive) {
  head_ = head;
  http11_ = http11;
  close_ = !keep_alive;
  // Room for a usual reply's fields, and the same in the copy taken at WriteHeader (an
  // assignment keeps the room): two allocations instead of each list regrowing field by field.
  header_.Reserve(8, 256);
  sent_.Reserve(12, 384);
}

void ConnWriter::WriteHeader(int status) {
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

bool ConnWriter::Write(std::string_view data) {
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
  return emitHeld(data);
}

bool ConnWriter::WriteFromFile(std::string_view data, int fd, std::uint64_t offset) {
  if (failed_) return false;
  if (!wrote_header_) WriteHeader(200);
  // Only a piece that goes out at once, in a chunk of its own or under a length, can come
  // straight from the file; the rest (HEAD, small pieces, a handler on the loop) is copied.
  handler_side.Assert();  // the writer is used by the handler's thread only
  if (head_ || !bodyAllowed() || c_.Inline() || data.size() <= kBufferSize || fd < 0) {
    return Write(data);
  }
  if (declared_ && written_ + data.size() > *declared_) return false;
  written_ += data.size();
  return emitFile(data, fd, offset);
}

bool ConnWriter::Flush() {
  if (failed_) return false;
  if (!wrote_header_) WriteHeader(200);
  if (!header_sent_ || !buf_.empty()) return emitHeld({});
  return true;
}

void ConnWriter::Finish() {
  if (failed_) return;
  if (!wrote_header_) WriteHeader(200);
  if (!header_sent_ || !buf_.empty() || framing_ == Framing::kChunked) emitFinal();
  if (framing_ == Framing::kLength && declared_ && written_ != *declared_) close_ = true;
}

// ---------------------------------------------------------------------------------------------
// The kinds of write. Each is one gather write (or, from a file, one write before the file's
// bytes): the CRLF a file's chunk owes, the header if not yet sent, then the body.

bool ConnWriter::emitHeld(std::string_view extra) {
  try {
    Buffers out;
    bool replaced = false;
    if (!startWrite(out, false, buf_.size() + extra.size(), replaced)) return false;
    if (replaced) {
      frameBody(out, {}, true);
    } else {
      frameBody(out, extra, false);
    }
    return sent(out);
  } catch (...) {
    return fail();
  }
}

bool ConnWriter::emitFinal() {
  try {
    Buffers out;
    bool replaced = false;
    if (!startWrite(out, true, buf_.size(), replaced)) return false;
    frameBody(out, {}, true);
    return sent(out);
  } catch (...) {
    return fail();
  }
}

// The chunk's size line and the held bytes now, the file's bytes next; the CRLF that ends the
// chunk leads the next write.
bool ConnWriter::emitFile(std::string_view data, int fd, std::uint64_t offset) {
  try {
    Buffers out;
    bool replaced = false;
    if (!startWrite(out, false, buf_.size() + data.size(), replaced)) return false;
    if (replaced) {
      frameBody(out, {}, true);
      return sent(out);
    }
    if (framing_ == Framing::kChunked) {
      out.push_back(net::buffer(chunkSizeLine(chunk_line_, buf_.size() + data.size())));
    }
    if (!buf_.empty()) out.push_back(net::buffer(buf_));
    handler_side.Assert();  // the writer is used by the handler's thread only
    if (!out.empty() && !c_.WriteBuffers(out, /*more=*/true)) return fail();
    buf_.clear();
    if (!c_.SendFromFile(data, fd, offset)) return fail();
    crlf_owed_ = framing_ == Framing::kChunked;
    return true;
  } catch (...) {
    return fail();
  }
}

bool ConnWriter::startWrite(Buffers& out, bool final, std::size_t pending, bool& replaced) {
  if (crlf_owed_) {
    out.push_back(net::buffer(kCRLF));
    crlf_owed_ = false;
  }
  if (header_sent_) return true;
  handler_side.Assert();  // the writer is used by the handler's thread only
  if (!c_.SettleBody()) {
    close_ = true;
    // A body that broke the framing makes the request a bad one, whatever the handler made of
    // it; its own refusal stands.
    if (c_.BodyMalformed() && status_ < 400) {
      replaceWithBadRequest();
      replaced = true;
      final = true;
      pending = buf_.size();
    }
  }
  std::string& head = headBuffer();
  if (!buildHeader(head, final, pending)) return fail();
  out.push_back(net::buffer(head));
  header_sent_ = true;
  c_.MarkResponseStarted();
  return true;
}

void ConnWriter::frameBody(Buffers& out, std::string_view extra, bool final) {
  const std::size_t n = buf_.size() + extra.size();
  if (framing_ == Framing::kNone) return;
  if (framing_ == Framing::kChunked && n > 0) {
    out.push_back(net::buffer(chunkSizeLine(chunk_line_, n)));
  }
  if (!buf_.empty()) out.push_back(net::buffer(buf_));
  if (!extra.empty()) out.push_back(net::buffer(extra));
  if (framing_ == Framing::kChunked) {
    if (n > 0) out.push_back(net::buffer(kCRLF));
    if (final) out.push_back(net::buffer(kLastChunk));
  }
}

bool ConnWriter::sent(Buffers& out, bool more) {
  handler_side.Assert();  // the writer is used by the handler's thread only
  if (!out.empty() && !c_.WriteBuffers(out, more)) return fail();
  buf_.clear();                  // only now: `out` points into it
  if (replaced_) return fail();  // the handler's further writes go nowhere
  return true;
}

void ConnWriter::replaceWithBadRequest() {
  replaced_ = true;
  status_ = 400;
  sent_ = Headers{};
  sent_.Set("Content-Type", "text/plain; charset=utf-8");
  sent_.Set("X-Content-Type-Options", "nosniff");
  declared_.reset();
  buf_.assign("400 Bad Request");
  written_ = buf_.size();
}

bool ConnWriter::fail() {
  failed_ = true;
  buf_.clear();
  return false;
}

// How the body travels, and the fields that say so.
void ConnWriter::chooseFraming(bool final, std::size_t pending) {
  sent_.Del("Transfer-Encoding");  // the framing is ours to choose
  if (bhttp::token_list{sent_.Get("Connection")}.exists("close")) close_ = true;
  if (!bodyAllowed()) {
    framing_ = Framing::kNone;
  } else if (head_) {
    framing_ = Framing::kNone;
    if (final && !declared_ && written_ > 0) sent_.Set("Content-Length", std::to_string(written_));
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
}

bool ConnWriter::buildHeader(std::string& head, bool final, std::size_t pending) {
  chooseFraming(final, pending);
  if (!sent_.Has("Date")) sent_.Set("Date", timefmt::NowHttpDate());
  if (close_) {
    sent_.Set("Connection", "close");
  } else if (!http11_) {
    sent_.Set("Connection", "keep-alive");
  }
  // Written as Beast's serializer writes a response head (the bytes stay what they were),
  // without its per-field allocations.
  appendStatusLine(head, status_);
  for (std::size_t i = 0; i < sent_.Size(); ++i) {
    if (!appendFieldsNamed(head, sent_, i)) return false;
  }
  head += "\r\n";
  return true;
}

}  // namespace tarnvale::platform::http::detail
