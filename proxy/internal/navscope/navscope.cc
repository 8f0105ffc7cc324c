#include "proxy/internal/navscope/navscope.h"

#include <fmt/format.h>
#include <libpsl.h>

#include <algorithm>
#include <utility>

#include "proxy/base/ascii.h"
#include "proxy/base/hex.h"
#include "proxy/base/quote.h"
#include "proxy/base/space.h"
#include "proxy/lib/url/web.h"

namespace qv::navscope {

namespace {

// The host the browser would contact for `text`, lower-cased, without
// port and IPv6 brackets; "" when the text has no host or cannot be read
// the way the browser reads it.
std::string HostOf(std::string_view text) {
  auto parsed = url::ParseWebHost(text);
  if (!parsed || !parsed->has_host) return "";
  return parsed->HostName();
}

// Whether browsers read `host` as an IPv4 address: its last label is a
// decimal or 0x-hexadecimal number ("192.168.1.10", "127.1", "0x7f.1").
bool EndsInNumber(std::string_view host) {
  size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (HexDigitValue(c) < 0) return false;
    }
    return true;
  }
  for (char c : last) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<Mode> ParseMode(std::string_view raw) {
  return policymode::ParseMode(raw, "nav_scope_mode");
}

Status AllowedScheme(std::string_view url_text) {
  // The scheme is the one the browser would see, and the rest must read
  // the way the browser reads it: what the browser would load is what the
  // other checks judge.
  const std::optional<std::string> scheme = url::WebScheme(url_text);
  if (!scheme) {
    return Err(fmt::format(
        "navigation blocked: scheme is missing from {} (only http and https are allowed)",
        Quote(url_text)));
  }
  auto parsed = url::ParseWeb(url_text);
  if (!parsed) {
    return Err(Error::WithCause(
        fmt::format("navigation blocked: scheme could not be determined — {} does not parse as a "
                    "URL: {}",
                    Quote(url_text), parsed.error().message()),
        parsed.error()));
  }
  if (*scheme == "http" || *scheme == "https") return Ok();
  return Err(
      fmt::format("navigation blocked: scheme {} is not allowed (only http and https) — url: {}",
                  Quote(*scheme), url_text));
}

std::string RegistrableDomain(std::string_view host_text) {
  // The suffix list is kept in lower case.
  const std::string name = ToLowerASCII(host_text);
  const std::string_view host = name;
  if (host.empty() || host.front() == '.' || host.back() == '.' ||
      host.find("..") != std::string_view::npos) {
    return "";
  }
  for (char c : host) {
    // ':' only occurs in IPv6 literals; the rest cannot be part of a name.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == ':' || c == '/' || c == '%') return "";
  }
  if (EndsInNumber(host)) return "";

  const psl_ctx_t* psl = psl_builtin();
  // Without a built-in list every name counts as a public suffix, so only
  // exact hosts are in scope.
  if (psl == nullptr || psl_is_public_suffix2(psl, name.c_str(), PSL_TYPE_ANY)) return "";
  // The longest public suffix is found first when walking from the left;
  // the registrable domain is that suffix with the label before it.
  size_t label = 0;
  for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', label)) {
    if (psl_is_public_suffix2(psl, name.c_str() + dot + 1, PSL_TYPE_ANY)) {
      return name.substr(label);
    }
    label = dot + 1;
  }
  return "";
}

Result<std::string> ReadTarget(std::string_view target_url) {
  constexpr std::string_view kExample = "such as \"http://localhost:3000/\"";
  const std::string_view trimmed = TrimSpace(target_url);
  // An empty string in the app context arrives as its JSON text.
  if (trimmed.empty() || trimmed == "\"\"") {
    return Err(fmt::format(
        "target_url is empty; write the address the app under test is served at, {}", kExample));
  }
  const std::optional<std::string> scheme = url::WebScheme(trimmed);
  // "localhost:3000" reads as the scheme "localhost" and "127.0.0.1:3000"
  // as no scheme at all: a host and port written without "http://".
  const size_t colon = trimmed.find(':');
  const bool host_and_port = colon != std::string_view::npos && colon + 1 < trimmed.size() &&
                             IsDigitASCII(trimmed[colon + 1]);
  if (!scheme || (host_and_port && *scheme != "http" && *scheme != "https")) {
    // A host written on its own gets "http://" in front; a value of another
    // JSON kind (a number, null, a list) gets the example.
    const bool hostlike = (IsDigitASCII(trimmed.front()) || (LowerASCII(trimmed.front()) >= 'a' &&
                                                             LowerASCII(trimmed.front()) <= 'z')) &&
                          trimmed != "null" && trimmed != "true" && trimmed != "false" &&
                          trimmed.find_first_of("{}[]\"") == std::string_view::npos &&
                          !std::all_of(trimmed.begin(), trimmed.end(), IsDigitASCII);
    return Err(fmt::format("target_url {} has no http:// or https:// scheme; write {}",
                           Quote(target_url),
                           hostlike ? Quote(fmt::format("http://{}", trimmed))
                                    : fmt::format("the address the app under test is served "
                                                  "at, {}",
                                                  kExample)));
  }
  if (*scheme != "http" && *scheme != "https") {
    return Err(fmt::format(
        "target_url {} is not an http or https address; write the address the app under test is "
        "served at, {}",
        Quote(target_url), kExample));
  }
  auto parsed = url::ParseWeb(trimmed);
  if (!parsed) {
    return Err(fmt::format(
        "target_url {} cannot be read as the browser reads it ({}); write the address the app "
        "under test is served at, {}",
        Quote(target_url), parsed.error().message(), kExample));
  }
  return parsed->HostName();
}

HostPolicy NewHostPolicy(Mode mode, std::string_view target_url) {
  HostPolicy policy;
  policy.mode_ = mode;
  if (target_url.empty()) return policy;
  Result<std::string> host = ReadTarget(target_url);
  if (!host) {
    // A target the scope cannot read never widens it.
    if (mode != Mode::kOff) policy.refusal_ = host.error().message();
    return policy;
  }
  policy.target_etld1_ = RegistrableDomain(*host);
  policy.target_host_ = *std::move(host);
  return policy;
}

HostCheck HostPolicy::CheckHost(std::string_view url_text) const {
  if (mode_ == Mode::kOff) return {};
  if (!refusal_.empty()) {
    return {DecisionBlock,
            Error(fmt::format("navigation blocked: this session has no target site that can be "
                              "read, so every navigation is refused; {}",
                              kOffLimits))};
  }
  if (target_host_.empty()) return {};
  // A text the browser's reading cannot be had for has no host here, so it
  // is outside the scope: the check never passes what it cannot read.
  const std::string host = HostOf(url_text);
  if (host == target_host_) return {};
  if (!target_etld1_.empty() && RegistrableDomain(host) == target_etld1_) return {};
  if (mode_ != Mode::kEnforce) return {DecisionWarn, std::nullopt};
  return {
      DecisionBlock,
      Error(fmt::format(
          "navigation blocked: host {} is outside the session's target scope {} \xE2\x80\x94 {}",
          Quote(host), Quote(target_host_), kOffLimits))};
}

HostCheck CheckHost(const HostPolicy* policy, std::string_view url_text) {
  if (policy == nullptr) return {};
  return policy->CheckHost(url_text);
}

std::string TargetHost(const HostPolicy* policy) {
  return policy == nullptr ? std::string() : policy->TargetHost();
}

Mode PolicyMode(const HostPolicy* policy) {
  return policy == nullptr ? Mode::kOff : policy->PolicyMode();
}

std::string ScopeTargetFromAppContext(const json::Value& app_context) {
  if (!app_context.is_object()) return "";
  const json::Object& ctx = app_context.as_object();
  auto it = ctx.find("target_url");
  if (it == ctx.end()) return "";
  if (it->second.is_string() && !it->second.as_string().empty()) return it->second.as_string();
  return json::Encode(it->second);
}

std::string TargetURLFromAppContext(const json::Value& app_context) {
  if (!app_context.is_object()) return "";
  const json::Object& ctx = app_context.as_object();
  auto it = ctx.find("target_url");
  if (it == ctx.end() || !it->second.is_string()) return "";
  return it->second.as_string();
}

}  // namespace qv::navscope
