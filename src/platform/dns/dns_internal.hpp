#pragma once
// Internals of the resolver, declared for its tests: reading the time limits of a resolver
// configuration.

#include <chrono>
#include <string_view>

namespace tarnvale::platform::dns::internal {

// The time limits the resolver configuration asks for.
struct Limits {
  std::chrono::milliseconds Timeout{5000};  // per try
  int Attempts = 2;
  bool UseTCP = false;  // "options use-vc"
};

// Reads the `options` lines of a resolv.conf text, then the RES_OPTIONS value `env` (which
// overrides them), as glibc does: timeout:n (capped at 30 s), attempts:n (capped at 5),
// use-vc. Unknown options are ignored. Pure.
Limits ParseLimits(std::string_view resolv_conf_text, std::string_view env);

}  // namespace tarnvale::platform::dns::internal
