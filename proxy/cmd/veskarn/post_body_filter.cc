#include "proxy/cmd/veskarn/post_body_filter.h"

#include <string>

namespace qv::veskarn {

namespace {

// Member names outside the request object are only compared with short
// names; more of them is never kept.
constexpr size_t kKeyKeep = 64;

bool LeftOut(std::string_view key) { return key == "postData" || key == "postDataEntries"; }

}  // namespace

PostBodyFilter::Place PostBodyFilter::PlaceOfValue() const {
  if (stack_.empty()) return Place::kTop;
  const Frame& parent = stack_.back();
  if (!parent.object) return Place::kOther;
  if (parent.place == Place::kTop && key_ == "params") return Place::kParams;
  if (parent.place == Place::kParams && key_ == "request") return Place::kRequest;
  return Place::kOther;
}

void PostBodyFilter::Put(char c, std::string& out) {
  if (dropping_) {
    ++dropped_;
  } else {
    out.push_back(c);
  }
}

void PostBodyFilter::Open(bool object, std::string& out) {
  const Place place = PlaceOfValue();
  Put(object ? '{' : '[', out);
  stack_.push_back({object, place});
  expect_key_ = object;
  if (place == Place::kRequest) {
    dropping_ = false;
    comma_owed_ = false;
    kept_any_ = false;
  }
}

void PostBodyFilter::Close(char c, std::string& out) {
  if (AtRequest()) {
    // A member left out ends with its object.
    dropping_ = false;
    comma_owed_ = false;
    stack_.pop_back();
    Put(c, out);
  } else {
    Put(c, out);
    if (!stack_.empty()) stack_.pop_back();
  }
  expect_key_ = false;
}

void PostBodyFilter::Reset() {
  stack_.clear();
  in_string_ = escaped_ = in_key_ = expect_key_ = false;
  dropping_ = comma_owed_ = kept_any_ = false;
  key_.clear();
}

void PostBodyFilter::Feed(std::string_view in, std::string& out) {
  const size_t n = in.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = in[i];
    if (c == '\0') {
      // The end of a message (a NUL is never inside one): whatever state a
      // broken one left goes.
      Reset();
      out.push_back(c);
      continue;
    }
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '"') {
        in_string_ = false;
        if (in_key_) {
          in_key_ = false;
          if (AtRequest()) {
            // The member's fate is known with its name: a body is left
            // out whole, anything else goes on behind the comma it is owed.
            if (LeftOut(key_)) {
              dropping_ = true;
              dropped_ += key_.size() + 2;
            } else {
              if (comma_owed_ && kept_any_) out.push_back(',');
              out.push_back('"');
              out.append(key_);
              out.push_back('"');
              kept_any_ = true;
            }
            comma_owed_ = false;
            continue;
          }
        }
        Put(c, out);
        continue;
      } else if (c == '\\') {
        escaped_ = true;
      } else {
        // The plain run up to the string's next quote or escape, at once:
        // a body is one string of up to hundreds of megabytes.
        size_t j = i;
        while (j < n && in[j] != '"' && in[j] != '\\' && in[j] != '\0') ++j;
        const std::string_view run = in.substr(i, j - i);
        if (in_key_ && AtRequest()) {
          key_.append(run);  // the request's member names wait for their fate
        } else {
          if (in_key_ && key_.size() < kKeyKeep) key_.append(run.substr(0, kKeyKeep));
          if (dropping_) {
            dropped_ += run.size();
          } else {
            out.append(run);
          }
        }
        i = j - 1;
        continue;
      }
      // A backslash or the character it escapes.
      if (in_key_) {
        key_.push_back(c);
        if (AtRequest()) continue;
      }
      Put(c, out);
      continue;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        if (expect_key_) {
          expect_key_ = false;
          in_key_ = true;
          key_.clear();
          if (AtRequest()) break;  // the name is held until it is known
        }
        Put(c, out);
        break;
      case '{':
      case '[':
        Open(c == '{', out);
        break;
      case '}':
      case ']':
        Close(c, out);
        break;
      case ',':
        if (AtRequest()) {
          // Between the request's members the comma waits for the member
          // after it, which may be left out.
          if (dropping_) {
            dropping_ = false;
            comma_owed_ = kept_any_;
          } else {
            comma_owed_ = true;
          }
        } else {
          Put(c, out);
        }
        expect_key_ = !stack_.empty() && stack_.back().object;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        if (!AtRequest()) Put(c, out);
        break;
      default:
        Put(c, out);
        break;
    }
  }
}

void NetworkEnableLimit::Feed(std::string_view in, std::string& out) {
  while (!in.empty()) {
    const size_t end = in.find('\0');
    const std::string_view part = in.substr(0, end);
    if (!passing_) {
      held_.append(part);
      if (held_.size() > kHeld) {
        out.append(held_);
        held_.clear();
        passing_ = true;
      }
    } else {
      out.append(part);
    }
    if (end == std::string_view::npos) return;
    if (!passing_) out.append(Limited(std::move(held_)));
    held_.clear();
    passing_ = false;
    out.push_back('\0');
    in.remove_prefix(end + 1);
  }
}

std::string NetworkEnableLimit::Limited(std::string command) {
  // These quotes are the JSON's own: inside a string each would be escaped.
  // So the name is a member "method" of the command, and "params" one of
  // its own members.
  constexpr std::string_view kMethod = R"("method":"Network.enable")";
  constexpr std::string_view kParams = R"("params":{)";
  const size_t method = command.find(kMethod);
  if (method == std::string::npos || command.find("\"maxPostDataSize\"") != std::string::npos) {
    return command;
  }
  const std::string limit = "\"maxPostDataSize\":" + std::to_string(kMaxPostDataSize);
  if (const size_t params = command.find(kParams); params != std::string::npos) {
    const size_t at = params + kParams.size();
    const bool empty = at < command.size() && command[at] == '}';
    command.insert(at, empty ? limit : limit + ",");
  } else {
    command.insert(method + kMethod.size(), ",\"params\":{" + limit + "}");
  }
  return command;
}

}  // namespace qv::veskarn
