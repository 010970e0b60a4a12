// The socket calls of the handler's thread. It reads the body and writes the reply itself with
// non-blocking calls, so a flush is one sendmsg; when the socket is not ready it polls it until
// the deadline, and only once that has passed hands the rest of the call to the loop, which
// applies the stream's expiry (closing the socket) while the handler's thread waits.
//
// The handler's thread may use the socket only while the loop leaves it alone: the loop closes
// it under a running handler only on a time-out of an operation the handler waits for, and
// says so (Exchange::SocketClosed) before the handler wakes.

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <climits>

#include "platform/http/conn.hpp"

namespace tarnvale::platform::http::detail {

namespace {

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

}  // namespace

// Hands `op` to the loop and waits until it calls back. `op` receives the callback, a
// function of (error_code, size_t), to pass to an asynchronous operation.
template <class Op>
Conn::Waited Conn::waitOnLoop(Op op) {
  Exchange& x = *exch_;
  {
    MutexLock lock(x.Mu);
    x.Done = false;
  }
  net::post(loop_.Ioc, [self = shared_from_this(), &op, &x] {
    loop_side.Assert();
    op([self, &x](beast::error_code ec, std::size_t n) {
      MutexLock lock(x.Mu);
      // A time-out closed the socket: the handler's thread must not touch the descriptor again.
      if (!self->stream_.socket().is_open()) x.SocketClosed = true;
      x.Ec = ec;
      x.Count = n;
      x.Done = true;
      x.Cv.notify_one();
    });
  });
  MutexLock lock(x.Mu);
  while (!x.Done) lock.Wait(x.Cv);
  if (x.SocketClosed) x.Closed = true;
  return Waited{x.Ec, x.Count};
}

std::size_t Conn::readSome(net::mutable_buffer b, beast::error_code& ec, std::size_t wait_for,
                           bool wait) {
  ec = {};
  if (exch_->Closed) {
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
    if (!wait) {
      ec = net::error::would_block;
      return 0;
    }
    setReadLowWater(std::min(wait_for, b.size()));
    if (!pollReady(POLLIN, read_deadline_)) break;
  }
  const auto deadline = read_deadline_;
  auto w = waitOnLoop([&](auto done) {
    stream_.expires_at(deadline);
    stream_.async_read_some(b, done);
  });
  ec = w.Ec;
  return w.N;
}

bool Conn::WriteBuffers(Buffers& bufs, bool more) {
  Exchange& x = *exch_;
  if (x.Broken || x.Closed) return false;
  if (x.Inline) return writeInline(bufs);
  if (Clock::now() >= write_deadline_) {
    x.Broken = true;
    return false;
  }
  for (;;) {
    if (!sendSome(bufs, more)) return false;
    if (bufs.empty()) return true;
    if (!pollReady(POLLOUT, write_deadline_)) break;
  }
  const auto deadline = write_deadline_;
  auto w = waitOnLoop([&](auto done) {
    stream_.expires_at(deadline);
    net::async_write(stream_, bufs, done);
  });
  if (w.Ec) {
    x.Broken = true;
    return false;
  }
  return true;
}

// Sends what the socket takes now and drops it from `bufs`; false when the connection broke.
bool Conn::sendSome(Buffers& bufs, bool more) {
  const ssize_t n = sendBuffers(fd_, bufs, more);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      exch_->Broken = true;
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
  Exchange& x = *exch_;
  std::size_t done = 0;
  while (done < data.size()) {
    if (x.Broken || x.Closed) return false;
    if (Clock::now() >= write_deadline_) {
      x.Broken = true;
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
        x.Broken = true;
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
    x.Broken = true;  // the client is gone
    return false;
  }
  return true;
}

// Waits on the handler's own thread until the socket is ready for `events` (or has failed),
// while `deadline` is ahead. A wait handed to the loop costs two thread switches and the
// loop's bookkeeping each time a transfer outruns its peer; this costs one poll. False when
// the deadline passed first: the wait then goes to the loop, which applies the time-out as
// for every other wait (closing the socket before the handler wakes).
bool Conn::pollReady(short events, Clock::time_point deadline) const {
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
  const auto deadline = write_deadline_;
  auto w = waitOnLoop([&](auto done) {
    loop_side.Assert();  // run by waitOnLoop's callback
    if (!wait_timer_) wait_timer_ = std::make_unique<net::steady_timer>(loop_.Ioc);
    auto settled = std::make_shared<bool>(false);
    wait_timer_->expires_at(deadline);
    wait_timer_->async_wait(
        [self = shared_from_this(), done, settled](const beast::error_code& ec) {
          if (*settled || ec) return;
          *settled = true;
          self->stream_.close();
          done(beast::error::timeout, 0);
        });
    stream_.socket().async_wait(TCP::socket::wait_write, [self = shared_from_this(), done,
                                                          settled](const beast::error_code& ec) {
      loop_side.Assert();
      if (*settled) return;
      *settled = true;
      self->wait_timer_->cancel();
      done(ec, 0);
    });
  });
  return !w.Ec;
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

}  // namespace tarnvale::platform::http::detail
