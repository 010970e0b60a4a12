// Host header values and Origin or Referer URLs of any shape: a host that is read is either an
// IP literal in its canonical text or a lower-case ASCII name of non-empty labels without a
// trailing dot, and reads back as itself.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/net.hpp"

namespace {

namespace net = tarnvale::platform::net;

// `escaped`: the text held percent escapes, and the URL grammar reads an escaped host as a
// name whatever it spells ("%31.2.3.4" is the name "1.2.3.4"); such a name need not read back
// unescaped (the grammar refuses "1.2.3.4.5" as written), so only its form is checked.
void check(const std::optional<net::HostName>& h, bool escaped) {
  if (!h) return;
  const std::string& n = h->Name;
  if (n.empty()) std::abort();
  if (h->IP) {
    // IPv4 as dotted decimal, IPv6 without brackets: in brackets it reads back the same.
    const bool v6 = n.find(':') != std::string::npos;
    auto back = net::HostOfAuthority(v6 ? "[" + n + "]" : n);
    if (!back || !back->IP || back->Name != n) std::abort();
    return;
  }
  if (n.back() == '.' || n.front() == '.' || n.find("..") != std::string::npos) std::abort();
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) {
      std::abort();
    }
  }
  if (escaped) return;
  auto back = net::HostOfAuthority(n);
  if (!back || back->IP || back->Name != n) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool escaped = text.find('%') != std::string_view::npos;
  check(net::HostOfAuthority(text), escaped);
  check(net::HostOfURL(text), escaped);
  return 0;
}
