/*
 * Defines command-line flags and parses them. Each typed Value adapter points at an int, bool,
 * string, duration or double and converts text with the number parsers here, reporting "parse
 * error" or "value out of range". FlagSet registers adapters by name in formal_, owning them and,
 * for the non-Var methods, the storage they point at. Parse consumes arguments from the front
 * until a non-flag, "--" or an error, records each set name in actual_ and leaves the rest in
 * args_. Defaults, Usage and HandleParseError turn the registered flags into help text on out_.
 */
#include "proxy/lib/flag/flag.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "proxy/base/ascii.h"
#include "proxy/base/duration.h"
#include "proxy/base/hex.h"
#include "proxy/base/json.h"
#include "proxy/base/quote.h"

namespace qv::flag {

namespace {

// The texts behind "invalid value ... : %v", as users have always seen them.
constexpr std::string_view kErrParse = "parse error";
constexpr std::string_view kErrRange = "value out of range";

// HexDigitValue is negative for any byte that is not a hex digit.
bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

// Whether the underscores in a number literal only ever separate digits
// (a base prefix counts as a digit).
bool UnderscoreOK(std::string_view s) {
  // Tracks what the last byte was. An underscore is valid only right after a digit or base prefix
  // and before another digit, so "1_000" and "0x_ff" pass while "_1", "1__0" and "1_" fail.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (LowerASCII(s[1]) == 'b' || LowerASCII(s[1]) == 'o' || LowerASCII(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = LowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    // In hex literals the letters a-f count as digits too; any other byte is neutral unless it
    // follows an underscore.
    if (IsDigitASCII(s[i]) || (hex && IsHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore before a non-digit, as in "1_.5", is rejected.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails.
  return saw != '_';
}

// Points at a string it does not own; any text is accepted and stored as is. QuoteDefault makes
// Defaults show its default in quotes.
class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Status Set(std::string_view text) override {
    p_->assign(text);
    return Ok();
  }
  std::string_view TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

// IsBoolFlag lets ParseOne set it from a bare "-name" without taking the next argument; the empty
// type name keeps Defaults from printing a type word.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  Status Set(std::string_view text) override {
    std::optional<bool> b = json::ParseBoolWord(text);
    // Any text ParseBoolWord does not accept becomes "parse error".
    if (!b) return Err(std::string(kErrParse));
    *p_ = *b;
    return Ok();
  }
  bool IsBoolFlag() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  // A default of false is left out of Defaults.
  bool IsZero(std::string_view text) const override { return text == "false"; }

 private:
  bool* p_;
};

// Every width is parsed through ParseInt's int64 result and then checked against T's limits: for
// int, "3000000000" parses but fails as "value out of range".
template <typename T>
class IntegerValue : public Value {
 public:
  explicit IntegerValue(T* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Status Set(std::string_view text) override {
    Result<int64_t> v = ParseInt(text);
    // ParseInt's own error, already one of the two standard texts, is passed through.
    if (!v) return std::unexpected(v.error());
    if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
      return Err(std::string(kErrRange));
    }
    *p_ = static_cast<T>(*v);
    return Ok();
  }
  std::string_view TypeName() const override { return "int"; }
  bool IsZero(std::string_view text) const override { return text == "0"; }

 private:
  T* p_;
};

// Parses with ParseDuration and prints with FormatDuration; a default is hidden only when its
// printed text is exactly "0s".
class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  std::string String() const override { return FormatDuration(*p_); }
  Status Set(std::string_view text) override {
    Result<std::chrono::nanoseconds> d = ParseDuration(text);
    // The duration parser's own text is not shown: "parse error", as for
    // every other kind.
    if (!d) return Err(std::string(kErrParse));
    *p_ = *d;
    return Ok();
  }
  std::string_view TypeName() const override { return "duration"; }
  bool IsZero(std::string_view text) const override { return text == "0s"; }

 private:
  std::chrono::nanoseconds* p_;
};

class Float64Value : public Value {
 public:
  explicit Float64Value(double* p) : p_(p) {}
  std::string String() const override { return FormatFloat(*p_); }
  Status Set(std::string_view text) override {
    Result<double> v = ParseFloat(text);
    if (!v) return std::unexpected(v.error());
    *p_ = *v;
    return Ok();
  }
  std::string_view TypeName() const override { return "float"; }
  // Only a printed default of exactly "0" is hidden, which is how FormatFloat prints zero.
  bool IsZero(std::string_view text) const override { return text == "0"; }

 private:
  double* p_;
};

// Reports a definition mistake and aborts; the flush writes the buffered message before abort ends
// the process.
[[noreturn]] void Fatal(std::FILE* out, const std::string& msg) {
  std::fprintf(out, "%s\n", msg.c_str());
  std::fflush(out);
  std::abort();
}

}  // namespace

// Parses an int64 with optional sign, base prefix and underscores. "0b", "0o" and "0x" select
// bases 2, 8 and 16, and any other leading 0 means octal, so "010" is 8. The magnitude is
// accumulated unsigned and the sign applied at the end.
Result<int64_t> ParseInt(std::string_view s0) {
  auto syntax = [] { return Err(std::string(kErrParse)); };
  auto range = [] { return Err(std::string(kErrRange)); };
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  const std::string_view unsigned_text = s;
  uint64_t base = 10;
  // A prefix needs at least one byte after it; "0x" alone is read as octal with digit 'x', which
  // fails as a syntax error.
  if (s[0] == '0') {
    if (s.size() >= 3 && LowerASCII(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerASCII(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerASCII(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Any n at or above cutoff would overflow when multiplied by base; the addition is then caught
  // by the wrap test below.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    uint64_t d;
    if (IsDigitASCII(c)) {
      d = static_cast<uint64_t>(c - '0');
    } else if (LowerASCII(c) >= 'a' && LowerASCII(c) <= 'z') {
      d = static_cast<uint64_t>(LowerASCII(c) - 'a' + 10);
    } else {
      return syntax();
    }
    if (d >= base) return syntax();
    if (n >= cutoff) return range();
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return range();
    n = n1;
  }
  // Underscore placement is checked on the text after the sign but with its prefix, which
  // UnderscoreOK counts as a digit.
  if (underscores && !UnderscoreOK(unsigned_text)) return syntax();
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // Positive values must stay below 1<<63, while a negative one may equal it, so
  // "-0x8000000000000000" gives INT64_MIN.
  if (!neg && n >= kLimit) return range();
  if (neg && n > kLimit) return range();
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// Accepts "inf" and "infinity" in any case with an optional sign, and "nan" in any case without
// one. Other text is checked against a decimal or hex float grammar before strtod converts it.
Result<double> ParseFloat(std::string_view s) {
  auto syntax = [] { return Err(std::string(kErrParse)); };
  if (s.empty()) return syntax();
  {
    std::string_view t = s;
    bool signed_text = t[0] == '+' || t[0] == '-';
    double sign = t[0] == '-' ? -1 : 1;
    if (signed_text) t.remove_prefix(1);
    if (EqualFoldASCII(t, "inf") || EqualFoldASCII(t, "infinity")) {
      return sign * std::numeric_limits<double>::infinity();
    }
    if (!signed_text && EqualFoldASCII(t, "nan")) return std::numeric_limits<double>::quiet_NaN();
  }
  // The scan below admits digits, underscores and at most one dot in the mantissa; a hex mantissa
  // also takes a-f.
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') i = 1;
  bool hex = false;
  if (i + 2 <= s.size() && s[i] == '0' && LowerASCII(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool digits = false;
  bool dot = false;
  bool underscores = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // A second dot ends the scan, so "1.2.3" fails at the trailing check.
      if (dot) break;
      dot = true;
    } else if (IsDigitASCII(c) || (hex && IsHexDigit(c))) {
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return syntax();
  // An optional exponent follows: 'e' for decimal, 'p' for hex, then an optional sign and at least
  // one digit.
  if (i < s.size() && LowerASCII(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigitASCII(s[i])) return syntax();
    for (; i < s.size() && (IsDigitASCII(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return syntax();  // a hexadecimal mantissa needs its 'p' exponent
  }
  // Any byte left over, such as a letter or space, is a syntax error.
  if (i != s.size()) return syntax();
  if (underscores && !UnderscoreOK(s)) return syntax();

  // Underscores are removed before strtod, which does not accept them: "1_000.5" becomes "1000.5".
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean.push_back(c);
  }
  // errno is cleared so that an ERANGE below can only come from this strtod call.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  // strtod must consume the whole cleaned text.
  if (end != clean.c_str() + clean.size()) return syntax();
  // Underflow gives the nearest value (0 or a subnormal) and no error.
  if (errno == ERANGE && std::isinf(v)) return Err(std::string(kErrRange));
  return v;
}

// Takes the shortest digits that read back to the same double from to_chars in scientific form. It
// lays them out as a plain decimal when the exponent is from -4 to 5, and as d.ddde±XX otherwise.
std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (!t.empty() && t[0] == '-') {
    out.push_back('-');
    t.remove_prefix(1);
  }
  // Keeps the digits before 'e' with the dot dropped: "1.23456e+05" gives "123456" and exponent 5.
  size_t e = t.find('e');
  std::string digits;
  for (char c : t.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view exp_text = t.substr(e + 1);
  bool exp_neg = exp_text[0] == '-';
  if (exp_text[0] == '-' || exp_text[0] == '+') exp_text.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  if (exp_neg) exp10 = -exp10;

  int nd = static_cast<int>(digits.size());
  // dp is where the decimal point falls within digits; zero is given no digits so it prints as
  // "0".
  int dp = exp10 + 1;
  if (digits == "0") {
    nd = 0;
    dp = 0;
  }
  // Positions outside the digits read as '0', padding on either side of the point.
  auto digit = [&](int k) { return (k >= 0 && k < nd) ? digits[k] : '0'; };
  int exp = dp - 1;
  // 1e6 has exp 6 and prints as "1e+06"; 123456 has exp 5 and prints as "123456".
  if (exp < -4 || exp >= 6) {
    // d.ddde±XX with every shortest digit.
    out.push_back(digit(0));
    if (nd > 1) {
      out.push_back('.');
      for (int k = 1; k < nd; ++k) out.push_back(digits[k]);
    }
    int x = nd == 0 ? 0 : exp;
    out.push_back('e');
    out.push_back(x < 0 ? '-' : '+');
    if (x < 0) x = -x;
    // The exponent always has at least two digits.
    if (x < 10) out.push_back('0');
    out += std::to_string(x);
    return out;
  }
  // For 0.0001, digits "1" and dp -3 give "0", then frac 4 reads positions -3..0 as "0001", giving
  // "0.0001".
  if (dp > 0) {
    for (int k = 0; k < dp; ++k) out.push_back(digit(k));
  } else {
    out.push_back('0');
  }
  int frac = std::max(nd - dp, 0);
  if (frac > 0) {
    out.push_back('.');
    for (int k = 1; k <= frac; ++k) out.push_back(digit(dp + k - 1));
  }
  return out;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;

// Keeps the value in storage_ so the returned pointer stays valid for the FlagSet's lifetime.
template <typename T>
T* FlagSet::Own(T value) {
  auto p = std::make_shared<T>(std::move(value));
  storage_.push_back(p);
  return p.get();
}

// Name errors and redefinitions abort through Fatal. The default text is taken from the value's
// String here, so the Var methods store the default into *p before calling this. values_ owns the
// Value and the Flag points at it.
void FlagSet::Define(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  if (!name.empty() && name[0] == '-')
    Fatal(out_, fmt::format("flag {} begins with -", Quote(name)));
  if (name.find('=') != std::string_view::npos) {
    Fatal(out_, fmt::format("flag {} contains =", Quote(name)));
  }
  if (formal_.contains(name)) {
    Fatal(out_, name_.empty() ? fmt::format("flag redefined: {}", name)
                              : fmt::format("{} flag redefined: {}", name_, name));
  }
  Flag f;
  f.name = std::string(name);
  f.usage = std::string(usage);
  f.def_value = value->String();
  f.value = value.get();
  values_.push_back(std::move(value));
  formal_.emplace(f.name, std::move(f));
}

// Stores the default in *p before Define so it is captured as the default text; the FlagSet does
// not own p.
void FlagSet::StringVar(std::string* p, std::string_view name, std::string value,
                        std::string_view usage) {
  *p = std::move(value);
  Define(std::make_unique<StringValue>(p), name, usage);
}
// Same as StringVar, with storage owned by the FlagSet.
std::string* FlagSet::String(std::string_view name, std::string value, std::string_view usage) {
  std::string* p = Own(std::string());
  StringVar(p, name, std::move(value), usage);
  return p;
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) {
  *p = value;
  Define(std::make_unique<BoolValue>(p), name, usage);
}
bool* FlagSet::Bool(std::string_view name, bool value, std::string_view usage) {
  bool* p = Own(false);
  BoolVar(p, name, value, usage);
  return p;
}

void FlagSet::IntVar(int* p, std::string_view name, int value, std::string_view usage) {
  *p = value;
  Define(std::make_unique<IntegerValue<int>>(p), name, usage);
}
int* FlagSet::Int(std::string_view name, int value, std::string_view usage) {
  int* p = Own(0);
  IntVar(p, name, value, usage);
  return p;
}

void FlagSet::Int64Var(int64_t* p, std::string_view name, int64_t value, std::string_view usage) {
  *p = value;
  Define(std::make_unique<IntegerValue<int64_t>>(p), name, usage);
}
int64_t* FlagSet::Int64(std::string_view name, int64_t value, std::string_view usage) {
  int64_t* p = Own(int64_t{0});
  Int64Var(p, name, value, usage);
  return p;
}

void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                          std::chrono::nanoseconds value, std::string_view usage) {
  *p = value;
  Define(std::make_unique<DurationValue>(p), name, usage);
}
std::chrono::nanoseconds* FlagSet::Duration(std::string_view name, std::chrono::nanoseconds value,
                                            std::string_view usage) {
  std::chrono::nanoseconds* p = Own(std::chrono::nanoseconds(0));
  DurationVar(p, name, value, usage);
  return p;
}

void FlagSet::Float64Var(double* p, std::string_view name, double value, std::string_view usage) {
  *p = value;
  Define(std::make_unique<Float64Value>(p), name, usage);
}
double* FlagSet::Float64(std::string_view name, double value, std::string_view usage) {
  double* p = Own(0.0);
  Float64Var(p, name, value, usage);
  return p;
}

// Registers a caller-made Value; its current String becomes the default text.
void FlagSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  Define(std::move(value), name, usage);
}

// Copies the arguments and consumes flags from the front until ParseOne stops. status changes only
// when ParseOne stores an error, and unconsumed arguments remain in args_. A first element that is
// not a flag ends parsing at once.
Status FlagSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  args_.assign(args.begin(), args.end());
  Status status;
  while (ParseOne(status)) {
  }
  return status;
}

bool FlagSet::ParseOne(Status& status) {
  if (args_.empty()) return false;
  // Copied because the front element is erased below.
  const std::string s = args_.front();
  // A lone "-" or any text not starting with '-' is an argument, not a flag, and ends parsing
  // without being consumed.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // "---x" and "-=x" are rejected, and the argument stays in args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    status = Err("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first '=': "-n=5" gives name "n" and value "5", and "-s=" gives an explicit
  // empty value.
  for (size_t i = 1; i < name.size(); ++i) {  // a name cannot begin with '='
    if (name[i] == '=') {
      value = name.substr(i + 1);
      has_value = true;
      name.resize(i);
      break;
    }
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // help and h are answered with kErrHelp only when no flag of that name was defined.
    if (name == "help" || name == "h") {
      status = Err(kErrHelp);
      return false;
    }
    status = Err("flag provided but not defined: -" + name);
    return false;
  }
  Value* v = it->second.value;
  // A bool flag takes a value only after '='. In "-v false", "false" stays as the next argument
  // and ends parsing.
  if (v->IsBoolFlag()) {
    if (has_value) {
      if (Status st = v->Set(value); !st) {
        status = Err(Error::WithCause(fmt::format("invalid boolean value {} for -{}: {}",
                                                  Quote(value), name, st.error().message()),
                                      st.error()));
        return false;
      }
    } else if (Status st = v->Set("true"); !st) {
      status = Err(Error::WithCause(
          fmt::format("invalid boolean flag {}: {}", name, st.error().message()), st.error()));
      return false;
    }
  } else {
    // Other flags take the next argument whatever it looks like, so "-n -5" sets n to -5.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) {
      status = Err("flag needs an argument: -" + name);
      return false;
    }
    if (Status st = v->Set(value); !st) {
      status = Err(Error::WithCause(fmt::format("invalid value {} for flag -{}: {}", Quote(value),
                                                name, st.error().message()),
                                    st.error()));
      return false;
    }
  }
  // Only successfully set flags are recorded for Changed and Visit.
  actual_.insert(name);
  return true;
}

// Returns nullptr for an undefined name.
const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

bool FlagSet::Changed(std::string_view name) const { return actual_.contains(name); }

// Sets a flag from code. The Value's error is returned without the wrapping ParseOne adds, and
// success marks the flag as changed.
Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Err(fmt::format("no such flag -{}", name));
  if (Status st = it->second.value->Set(value); !st) return st;
  actual_.insert(std::string(name));
  return Ok();
}

// Visits only flags set by Parse or Set, in actual_'s order.
void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const std::string& name : actual_) {
    auto it = formal_.find(name);
    if (it != formal_.end()) fn(it->second);
  }
}

// Visits every defined flag in formal_'s order, the same order Defaults uses.
void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : formal_) fn(f);
}

// The first back-quoted word in the usage names the argument and is shown unquoted: "load `file`
// now" gives ("file", "load file now"). Without a matched pair, the Value's TypeName is used and
// the usage is unchanged.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {std::string(flag.value->TypeName()), usage};
}

// Builds one entry per flag: the name and type word, then the usage, then the default unless the
// Value calls it zero.
std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : formal_) {
    std::string b = "  -" + name;
    auto [type_name, usage] = UnquoteUsage(f);
    if (!type_name.empty()) b += " " + type_name;
    // A one-letter flag without a type word keeps its usage on its line;
    // four blanks before the tab align for both 4- and 8-column tab stops.
    if (b.size() <= 4) {
      b += "\t";
    } else {
      b += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') {
        // Each newline in the usage continues on an indented line.
        b += "\n    \t";
      } else {
        b.push_back(c);
      }
    }
    // IsZero is asked about the default text captured at Define, not about the current value.
    if (!f.value->IsZero(f.def_value)) {
      b += " (default ";
      b += f.value->QuoteDefault() ? Quote(f.def_value) : f.def_value;
      b += ")";
    }
    out += b;
    out += "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() const {
  std::string text = Defaults();
  std::fwrite(text.data(), 1, text.size(), out_);
}

// A custom usage_ replaces the whole text, including the defaults.
void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    std::fputs("Usage:\n", out_);
  } else {
    std::fprintf(out_, "Usage of %s:\n", name_.c_str());
  }
  PrintDefaults();
}

// Prints usage and returns 0 for a help request. For any other error it prints the message, then
// usage, and returns 2.
int FlagSet::HandleParseError(const Error& err) const {
  if (Is(err, kErrHelp)) {
    Usage();
    return 0;
  }
  std::fprintf(out_, "%s\n", err.message().c_str());
  Usage();
  return 2;
}

}  // namespace qv::flag
