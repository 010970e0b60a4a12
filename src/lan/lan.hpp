#pragma once
// The rules of the LAN measurements, where the browser times its own path to the router: how
// long a download runs, what an upload's reply says, and from which side (WAN, LAN, the router
// itself) a client reached the router. No HTTP here: the handlers are the server's
// (server/lan.cpp). Everything is safe to call from any number of threads at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvale::lan {

// Size of every download write and upload read.
inline constexpr std::size_t kTransferChunk = 262144;
// The most body bytes an upload reads and counts.
inline constexpr std::int64_t kUploadLimit = 1073741824;

// How long a download runs for the text of its `secs` parameter: whole seconds (a base-10
// integer with an optional sign, 1..120), else 10 s.
std::chrono::seconds TransferDuration(std::optional<std::string_view> secs);

// The upload's reply for `count` body bytes: {"bytes":N,"bytes_str":"..."}.
std::string UploadReply(std::int64_t count);

// The ping's reply for a connection from `remote_addr` to `local_addr` ("host:port", either
// may be empty), less its time stamp: the text up to and including "t": and the text after the
// stamp. The reply holds both addresses, the router interface that owns the address the
// client reached, the access side and its note. A thread keeps its last few answers, as only
// the stamp changes between pings; the reference is good until the thread's next call.
struct PingText {
  std::string Head;
  std::string Tail;
};
const PingText& PingReply(std::string_view remote_addr, std::string_view local_addr);

// The side of the router an interface's name stands for (blanks trimmed, case-insensitive):
// "wan" for wan*, "lan" for lan*, "local" for lo, "" for any other name. The default WAN lines
// are the interfaces it calls "wan".
std::string_view SideOfInterfaceName(std::string_view iface);

}  // namespace tarnvale::lan
