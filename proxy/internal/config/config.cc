#include "proxy/internal/config/config.h"

#include <fmt/core.h>
#include <yaml-cpp/yaml.h>

#include <climits>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "proxy/base/ascii.h"
#include "proxy/base/env.h"
#include "proxy/base/files.h"
#include "proxy/base/log.h"
#include "proxy/base/mutex.h"
#include "proxy/base/quote.h"
#include "proxy/base/space.h"

namespace qv::config {

namespace {

constexpr std::string_view kFileName = "config.yaml";

// A decoding problem of one node, with the node's line for the user.
Error NodeError(const YAML::Node& node, std::string_view what) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return Error(std::string(what));
  return Error(fmt::format("line {}: {}", mark.line + 1, what));
}

std::string KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return fmt::format("the text {}", Quote(node.Scalar()));
    default:
      return "nothing";
  }
}

// A quoted scalar ("9200") is text to YAML, never a number or a boolean.
bool IsQuoted(const YAML::Node& node) {
  return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str";
}

// Each decoder leaves `out` alone for a null value (an empty "port:"
// keeps the default), as for an absent key.
Status DecodeInt(const YAML::Node& node, std::string_view key, int& out) {
  if (node.IsNull()) return Ok();
  long long v = 0;
  if (!node.IsScalar() || IsQuoted(node) || !YAML::convert<long long>::decode(node, v) ||
      v < INT_MIN || v > INT_MAX) {
    return Err(
        NodeError(node, fmt::format("cannot decode {} as the integer {}", KindName(node), key)));
  }
  out = static_cast<int>(v);
  return Ok();
}

Status DecodeBool(const YAML::Node& node, std::string_view key, bool& out) {
  if (node.IsNull()) return Ok();
  bool v = false;
  if (!node.IsScalar() || IsQuoted(node) || !YAML::convert<bool>::decode(node, v)) {
    return Err(
        NodeError(node, fmt::format("cannot decode {} as the boolean {}", KindName(node), key)));
  }
  out = v;
  return Ok();
}

Status DecodeText(const YAML::Node& node, std::string_view key, std::string& out) {
  if (node.IsNull()) return Ok();
  if (!node.IsScalar()) {
    return Err(
        NodeError(node, fmt::format("cannot decode {} as the text {}", KindName(node), key)));
  }
  out = node.Scalar();
  return Ok();
}

// The members of a mapping as YAML means them: a merge key ("<<: *base" or
// "<<: [*a, *b]") brings in the members of the mappings it names, under the
// keys the mapping does not set itself (the first named mapping winning over
// later ones), so a mode written through an anchor is the mode that runs.
// `where` names the mapping in errors. Keys that are not plain texts can
// never name a setting and are left out.
Result<std::vector<std::pair<std::string, YAML::Node>>> Members(const YAML::Node& map,
                                                                std::string_view where,
                                                                int depth = 0) {
  std::vector<std::pair<std::string, YAML::Node>> own;
  std::vector<YAML::Node> merged;
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) continue;
    if (kv.first.Scalar() == "<<" && !IsQuoted(kv.first)) {
      const YAML::Node& v = kv.second;
      if (v.IsMap()) {
        merged.push_back(v);
      } else if (v.IsSequence()) {
        for (const auto& item : v) {
          if (!item.IsMap()) {
            return Err(NodeError(item, fmt::format("the merge key \"<<\" in {} names {}, not a "
                                                   "mapping",
                                                   where, KindName(item))));
          }
          merged.push_back(item);
        }
      } else {
        return Err(NodeError(v, fmt::format("the merge key \"<<\" in {} names {}, not a mapping",
                                            where, KindName(v))));
      }
      continue;
    }
    own.emplace_back(kv.first.Scalar(), kv.second);
  }
  // Anchors cannot nest without end in a text, but a mapping can merge one
  // that merges again; a few levels are all a settings file needs.
  if (!merged.empty() && depth >= 8) {
    return Err(NodeError(map, fmt::format("the merge keys in {} nest too deep", where)));
  }
  for (const YAML::Node& m : merged) {
    auto inner = Members(m, where, depth + 1);
    if (!inner) return Err(inner.error());
    for (auto& [key, value] : *inner) {
      bool set = false;
      for (const auto& [k, v] : own) {
        if (k == key) set = true;
      }
      if (!set) own.emplace_back(key, value);
    }
  }
  return own;
}

Status DecodeWebUI(const YAML::Node& node, WebUIConfig& out) {
  if (node.IsNull()) return Ok();
  if (!node.IsMap()) {
    return Err(
        NodeError(node, fmt::format("cannot decode {} as the mapping webui", KindName(node))));
  }
  auto members = Members(node, "webui");
  if (!members) return Err(members.error());
  for (const auto& [key, value] : *members) {
    const YAML::Node& v = value;
    Status s = Ok();
    if (key == "port") {
      s = DecodeInt(v, "webui.port", out.port);
    } else if (key == "enabled") {
      s = DecodeBool(v, "webui.enabled", out.enabled);
    }
    if (!s) return s;
  }
  return Ok();
}

Status DecodeConfig(const YAML::Node& root, Config& out) {
  // An empty file (or one holding only comments or a null) keeps the defaults.
  if (!root.IsDefined() || root.IsNull()) return Ok();
  if (!root.IsMap()) {
    return Err(
        NodeError(root, fmt::format("cannot decode {} as the settings mapping", KindName(root))));
  }
  auto members = Members(root, "the settings mapping");
  if (!members) return Err(members.error());
  for (const auto& [key, v] : *members) {
    Status s = Ok();
    if (key == "webui") {
      s = DecodeWebUI(v, out.webui);
    } else if (key == "log_level") {
      s = DecodeText(v, "log_level", out.log_level);
    } else if (key == "headless") {
      s = DecodeBool(v, "headless", out.headless);
    } else if (key == "nav_scope_mode") {
      s = DecodeText(v, "nav_scope_mode", out.nav_scope_mode);
    } else if (key == "guardrail_mode") {
      s = DecodeText(v, "guardrail_mode", out.guardrail_mode);
    }
    if (!s) return s;
  }
  return Ok();
}

// Decodes `text` over `cfg`; yaml-cpp throws on malformed input, and
// nothing it throws may leave this function.
Status Decode(const std::string& text, Config& cfg) {
  try {
    // A second document ("---") would be a second set of settings that no
    // reader applies; refuse the file rather than keep one in silence.
    std::vector<YAML::Node> docs = YAML::LoadAll(text);
    if (docs.size() > 1) {
      return Err(NodeError(docs[1], fmt::format("the file holds {} YAML documents (\"---\"); "
                                                "keep the settings in one",
                                                docs.size())));
    }
    return DecodeConfig(docs.empty() ? YAML::Node() : docs[0], cfg);
  } catch (const YAML::Exception& e) {
    return Err(std::string(e.what()));
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  } catch (...) {
    return Err("unreadable YAML");
  }
}

// Words that older YAML readers take for booleans ("off" above all, a valid
// mode) are written quoted, so every reader gets the text back.
bool IsOldBool(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
      "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"};
  for (std::string_view w : kWords) {
    if (s == w) return true;
  }
  return false;
}

void EmitText(YAML::Emitter& out, const std::string& s) {
  if (IsOldBool(s)) out << YAML::DoubleQuoted;
  out << s;
}

Result<std::string> Encode(const Config& cfg) {
  try {
    YAML::Emitter out;
    out.SetIndent(4);
    out << YAML::BeginMap;
    out << YAML::Key << "webui" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "port" << YAML::Value << cfg.webui.port;
    out << YAML::Key << "enabled" << YAML::Value << cfg.webui.enabled;
    out << YAML::EndMap;
    out << YAML::Key << "log_level" << YAML::Value;
    EmitText(out, cfg.log_level);
    out << YAML::Key << "headless" << YAML::Value << cfg.headless;
    out << YAML::Key << "nav_scope_mode" << YAML::Value;
    EmitText(out, cfg.nav_scope_mode);
    out << YAML::Key << "guardrail_mode" << YAML::Value;
    EmitText(out, cfg.guardrail_mode);
    out << YAML::EndMap;
    if (!out.good()) return Err(fmt::format("encode {}: {}", kFileName, out.GetLastError()));
    std::string text(out.c_str(), out.size());
    text.push_back('\n');
    return text;
  } catch (const std::exception& e) {
    return Err(fmt::format("encode {}: {}", kFileName, e.what()));
  } catch (...) {
    return Err(fmt::format("encode {}: failed", kFileName));
  }
}

// Saves of this process one at a time: the settings page may save from
// several HTTP tasks at once, and the last complete save must win whole.
Mutex& SaveMutex() {
  static Mutex* mu = new Mutex();
  return *mu;
}

bool IsOneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (v == a) return true;
  }
  return false;
}

}  // namespace

Status Config::Validate() const {
  if (webui.port < 1024 || webui.port > 65535) {
    return Err(fmt::format("webui.port must be between 1024 and 65535, got {}", webui.port));
  }
  if (!IsOneOf(log_level, {"debug", "info", "warn", "error"})) {
    return Err(
        fmt::format("log_level must be one of debug/info/warn/error, got {}", Quote(log_level)));
  }
  if (!IsOneOf(nav_scope_mode, {"off", "warn", "enforce"})) {
    return Err(fmt::format("nav_scope_mode must be one of off/warn/enforce, got {}",
                           Quote(nav_scope_mode)));
  }
  if (!IsOneOf(guardrail_mode, {"off", "warn", "enforce"})) {
    return Err(fmt::format("guardrail_mode must be one of off/warn/enforce, got {}",
                           Quote(guardrail_mode)));
  }
  return Ok();
}

namespace {

Result<policymode::Mode> ReadMode(std::string_view key, const std::string& value) {
  auto mode = policymode::ParseMode(value, key);
  if (mode) return mode;
  // An opening quote without its closing one takes in the lines after it,
  // which YAML joins with blanks: "enforce guardrail_mode: enforce".
  const std::string_view trimmed = TrimSpace(value);
  const bool runs_on = trimmed.find_first_of(" \t\n") != std::string_view::npos;
  return Err(fmt::format("{} {} is not a mode; write one of off, warn or enforce{}", key,
                         Quote(value),
                         runs_on ? " (a quote left open runs on into the lines after it: close "
                                   "it on the same line)"
                                 : ""));
}

}  // namespace

Result<PolicyModes> ReadPolicyModes(const Config& cfg) {
  PolicyModes modes;
  auto nav = ReadMode("nav_scope_mode", cfg.nav_scope_mode);
  if (!nav) return Err(nav.error());
  auto guard = ReadMode("guardrail_mode", cfg.guardrail_mode);
  if (!guard) return Err(guard.error());
  modes.nav_scope = *nav;
  modes.guardrail = *guard;
  return modes;
}

Config Defaults() { return Config{}; }

std::string Path(std::string_view dir) { return JoinPath({dir, kFileName}); }

Result<Config> Load(std::string_view dir) {
  Config cfg = Defaults();
  Result<std::string> text = ReadFileLimited(Path(dir));
  if (!text) {
    if (Is(text.error(), kErrNotExist)) return cfg;
    return Err(text.error());
  }
  if (Status s = Decode(*text, cfg); !s) {
    return Err(
        Error::WithCause(fmt::format("parse {}: {}", kFileName, s.error().message()), s.error()));
  }
  return cfg;
}

Config LoadOrDefaults(std::string_view dir) {
  Result<Config> cfg = Load(dir);
  return cfg ? *cfg : Defaults();
}

Status Save(std::string_view dir, const Config& cfg) {
  if (Status s = cfg.Validate(); !s) return s;
  MutexLock lock(SaveMutex());
  if (Status s = MakeDirs(std::string(dir), 0700); !s) return s;
  Result<std::string> text = Encode(cfg);
  if (!text) return Err(text.error());
  // The writer's temporary name is unique per call, so a crash or a failed
  // rename never leaves a file another save would trip over.
  return WriteFileAtomic(Path(dir), *text, 0600);
}

std::string Stage() {
  const std::string raw = EnvValue("QUORVALENT_ENV");
  const std::string v = ToLowerASCII(TrimSpace(raw));
  if (v.empty()) return "";
  if (v == "prod" || v == "production") return "prod";
  if (v == "staging" || v == "stage" || v == "stg") return "staging";
  if (v == "test") return "test";
  if (v == "dev" || v == "development") return "dev";
  LogWarn("config.Stage: unrecognised QUORVALENT_ENV, returning raw value unchanged",
          {{"QUORVALENT_ENV", raw}});
  return raw;
}

}  // namespace qv::config
