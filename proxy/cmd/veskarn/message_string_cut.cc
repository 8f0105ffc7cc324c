#include "proxy/cmd/veskarn/message_string_cut.h"

#include <algorithm>
#include <string>

namespace qv::veskarn {

bool MessageStringCut::Take() {
  if (left_ > 0) {
    --left_;
    return true;
  }
  if (allowance_ > 0) {
    --allowance_;
    --extra_left_;
    return true;
  }
  return false;
}

void MessageStringCut::StartMessage() {
  left_ = extra_left_ = event_budget_;
  allowance_ = 0;
  in_string_ = dropping_ = false;
  escape_ = utf8_ = 0;
  bytes_ = 0;
  strings_ = 0;
  first_.clear();
}

void MessageStringCut::EndString(std::string& out) {
  if (dropping_) {
    out += " … [cut: ";
    out += std::to_string(bytes_);
    out += " bytes in all]";
    ++cuts_;
  }
  out.push_back('"');
  in_string_ = dropping_ = false;
  escape_ = utf8_ = 0;
  if (++strings_ == 1) {
    // The budget so far went to the name itself, a few bytes.
    const uint64_t used = event_budget_ > left_ ? event_budget_ - left_ : 0;
    const uint64_t budget = first_ == "id" ? answer_budget_ : event_budget_;
    left_ = budget > used ? budget - used : 0;
    extra_left_ = budget;
  }
}

void MessageStringCut::Feed(std::string_view in, std::string& out) {
  const size_t n = in.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = in[i];
    if (c == '\0') {
      // The end of a message (a NUL is never inside one): whatever state a
      // broken one left goes.
      if (in_string_ && dropping_) EndString(out);
      StartMessage();
      out.push_back(c);
      continue;
    }
    if (!in_string_) {
      if (c == '"') {
        in_string_ = true;
        bytes_ = 0;
        allowance_ = std::min(short_, extra_left_);
      }
      out.push_back(c);
      continue;
    }
    const bool inside_sequence = escape_ != 0 || utf8_ != 0;
    if (!inside_sequence && c == '"') {
      EndString(out);
      continue;
    }
    if (!inside_sequence && !dropping_) {
      // A plain run at once, as much of it as the budget takes: a socket
      // message is one string of up to hundreds of megabytes.
      size_t j = i;
      const uint64_t budget = left_ + allowance_;
      const size_t room = budget < n - i ? static_cast<size_t>(budget) : n - i;
      while (j < i + room && in[j] != '"' && in[j] != '\\' &&
             (static_cast<unsigned char>(in[j]) & 0x80) == 0) {
        ++j;
      }
      if (j > i) {
        const size_t run = j - i;
        out.append(in.substr(i, run));
        bytes_ += run;
        const uint64_t from_left = std::min<uint64_t>(left_, run);
        left_ -= from_left;
        allowance_ -= run - from_left;
        extra_left_ -= run - from_left;
        if (strings_ == 0 && first_.size() < 8) {
          first_.append(in.substr(i, std::min<size_t>(run, 8)));
        }
        i = j - 1;
        continue;
      }
      if (left_ == 0 && allowance_ == 0) dropping_ = true;
    }
    if (!inside_sequence && dropping_) {
      // What is left out goes by as fast: hundreds of megabytes of it.
      size_t j = i;
      while (j < n && in[j] != '"' && in[j] != '\\' && in[j] != '\0' &&
             (static_cast<unsigned char>(in[j]) & 0x80) == 0) {
        ++j;
      }
      if (j > i) {
        bytes_ += j - i;
        i = j - 1;
        continue;
      }
    }
    ++bytes_;
    // Where the character stands in its sequence.
    const auto u = static_cast<unsigned char>(c);
    if (escape_ == -1) {
      escape_ = c == 'u' ? 4 : 0;
    } else if (escape_ > 0) {
      --escape_;
    } else if (utf8_ > 0) {
      --utf8_;
    } else if (c == '\\') {
      escape_ = -1;
    } else if (u >= 0xF0) {
      utf8_ = 3;
    } else if (u >= 0xE0) {
      utf8_ = 2;
    } else if (u >= 0xC0) {
      utf8_ = 1;
    }
    if (dropping_) continue;
    out.push_back(c);
    Take();  // a sequence once begun goes on whole
    if (strings_ == 0 && first_.size() < 8) first_.push_back(c);
  }
}

}  // namespace qv::veskarn
