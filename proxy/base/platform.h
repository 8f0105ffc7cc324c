// The platform this program was built for, in the names the cloud and the
// release downloads use ("linux", "amd64").
#ifndef QV_BASE_PLATFORM_H_
#define QV_BASE_PLATFORM_H_

#include <string_view>

namespace qv {

constexpr std::string_view BuildOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

constexpr std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace qv

#endif  // QV_BASE_PLATFORM_H_
