#include "proxy/internal/webui/token.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "proxy/base/env.h"
#include "proxy/base/files.h"
#include "proxy/base/mutex.h"
#include "proxy/internal/webui/server.h"

namespace qv::webui {

Result<std::string> GenerateToken() {
  if (std::string env = EnvValue("QUORVALENT_WEBUI_TOKEN"); !env.empty()) return env;
  auto code = RandomCode();
  if (!code) return Err("webui: generate token: " + code.error().message());
  return code;
}

Result<std::string> RandomCode() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Err(std::string(buf));
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

bool TokenMatches(std::string_view presented, std::string_view token) {
  if (presented.size() != token.size() || token.empty()) return false;
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

Result<std::string> SignInCodes::Issue(std::chrono::steady_clock::time_point now) {
  auto code = RandomCode();
  if (!code) return code;
  MutexLock lock(mu_);
  while (!codes_.empty() && (codes_.front().expires <= now || codes_.size() >= kMaxOutstanding)) {
    codes_.pop_front();
  }
  codes_.push_back({*code, now + kLifetime});
  return code;
}

bool SignInCodes::Redeem(std::string_view code, std::chrono::steady_clock::time_point now) {
  MutexLock lock(mu_);
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    if (!TokenMatches(code, it->value)) continue;
    const bool fresh = it->expires > now;
    codes_.erase(it);
    return fresh;
  }
  return false;
}

std::string MaskToken(std::string_view token) {
  if (token.size() <= 9) return "***";
  return std::string(token.substr(0, 4)) + "***" + std::string(token.substr(token.size() - 4));
}

Status WriteTokenFile(const std::string& path, std::string_view token) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = MakeDirs(path.substr(0, slash), 0700); !st) return st;
  }
  return WriteFileAtomic(path, std::string(token) + "\n", 0600);
}

}  // namespace qv::webui
