// Command-line flags, parsed the way users of the program already know from
// its earlier releases:
//
//   -flag   --flag        (booleans only: sets true)
//   -flag=x --flag=x
//   -flag x --flag x      (non-booleans only)
//
// Booleans take a value only after "=" ("-v=false"); "-v false" sets v and
// leaves "false" as the first argument. Parsing stops before the first
// non-flag argument ("-" alone is one) or after the terminator "--". "-h",
// "-help" (with one or two dashes) give kErrHelp unless the program defines
// such a flag. Error texts are fixed ("flag provided but not defined: -x",
// "invalid value \"y\" for flag -n: parse error", ...), since scripts and
// tests match them.
//
// Parse() prints nothing and never exits: the caller decides. The usual
// caller does `if (!st) return fs.HandleParseError(st.error());`, which
// prints what users expect (the error line and the usage, or the usage
// alone for help) and gives the exit status (2, or 0 for help).
//
// A FlagSet is used from one thread. Bound variables must outlive it.
#ifndef QV_LIB_FLAG_FLAG_H_
#define QV_LIB_FLAG_FLAG_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/base/error.h"
#include "proxy/lib/flag/duration.h"

namespace qv::flag {

// Parse() result for "-h", "-help" and "--help" when no such flag is
// defined.
inline const Sentinel kErrHelp{"flag: help requested"};

// The value behind a flag. Implement it for flags of other types (Var()).
class Value {
 public:
  virtual ~Value() = default;
  // The current value as text; a flag's default is this text at definition.
  virtual std::string String() const = 0;
  // Sets the value from the command-line text. The error's text is shown
  // after "invalid value %q for flag -%s: ".
  virtual Status Set(std::string_view text) = 0;
  // Booleans need no value after the flag name.
  virtual bool IsBoolFlag() const { return false; }
  // The type word of the listing when the usage has no back-quoted name
  // (empty for booleans).
  virtual std::string_view TypeName() const { return "value"; }
  // Whether `text` is String() of the type's zero value; such a default is
  // not shown in the listing.
  virtual bool IsZero(std::string_view text) const { return text.empty(); }
  // Whether the listing shows the default double-quoted (strings).
  virtual bool QuoteDefault() const { return false; }
};

// One defined flag.
struct Flag {
  std::string name;
  std::string usage;
  std::string def_value;   // Value::String() when the flag was defined
  Value* value = nullptr;  // owned by the FlagSet
};

class FlagSet {
 public:
  // `name` appears in the default usage header ("Usage of <name>:") and in
  // redefinition messages.
  explicit FlagSet(std::string name = "");
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Definitions. The *Var forms bind `p` (set to `value` now); the others
  // return a pointer to storage the FlagSet owns. Defining a name twice,
  // or a name that begins with "-" or contains "=", is a programming error
  // and aborts.
  void StringVar(std::string* p, std::string_view name, std::string value, std::string_view usage);
  std::string* String(std::string_view name, std::string value, std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage);
  bool* Bool(std::string_view name, bool value, std::string_view usage);
  // int is 32 bits here: a larger value fails with "value out of range".
  void IntVar(int* p, std::string_view name, int value, std::string_view usage);
  int* Int(std::string_view name, int value, std::string_view usage);
  void Int64Var(int64_t* p, std::string_view name, int64_t value, std::string_view usage);
  int64_t* Int64(std::string_view name, int64_t value, std::string_view usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                   std::chrono::nanoseconds value, std::string_view usage);
  std::chrono::nanoseconds* Duration(std::string_view name, std::chrono::nanoseconds value,
                                     std::string_view usage);
  void Float64Var(double* p, std::string_view name, double value, std::string_view usage);
  double* Float64(std::string_view name, double value, std::string_view usage);
  // A flag of a type of the caller's own.
  void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);

  // Parses `args` (without the program name). On failure the error's text
  // is the message to show; kErrHelp for help. Args() holds what is left.
  Status Parse(std::span<const std::string> args);
  bool Parsed() const { return parsed_; }

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // Argument i of Args(), "" when out of range.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // The flag of that name, or null.
  const Flag* Lookup(std::string_view name) const;
  // Whether the flag was given on the command line (or through Set()).
  bool Changed(std::string_view name) const;
  // Sets a flag as if given; "no such flag -<name>" for an unknown one.
  Status Set(std::string_view name, std::string_view value);
  // The flags that were set / all flags, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // The flag listing, one entry per flag in name order:
  //   "  -name type\n    \tusage (default x)\n"
  // with the type from a back-quoted word of the usage (the quotes
  // removed) or the value's type word ("string", "int", "duration",
  // "float", "value"; none for booleans); a one-letter flag without type
  // word keeps its usage on the same line after a tab; the default is left
  // out when it is the type's zero value ("", false, 0, 0s) and
  // double-quoted for strings.
  std::string Defaults() const;
  // Writes Defaults() to the output.
  void PrintDefaults() const;

  // Where Usage(), PrintDefaults() and HandleParseError() write; stderr by
  // default.
  void SetOutput(std::FILE* out) { out_ = out; }
  std::FILE* Output() const { return out_; }
  // Replaces the usage text printer.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Prints the usage: the one set, else "Usage of <name>:\n" ("Usage:\n"
  // without a name) and the listing.
  void Usage() const;
  // For a failed Parse(): help prints the usage and gives 0; any other
  // error prints its text and a newline, then the usage, and gives 2.
  int HandleParseError(const Error& err) const;

  const std::string& name() const { return name_; }

 private:
  void Define(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);
  // Parses one flag; false when parsing is over (error or not).
  bool ParseOne(Status& status);
  template <typename T>
  T* Own(T value);

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::vector<std::unique_ptr<Value>> values_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::string> args_;
  std::vector<std::shared_ptr<void>> storage_;
  bool parsed_ = false;
  std::FILE* out_ = stderr;
  std::function<void()> usage_;
};

// The type word and the usage text as the listing shows them: a back-quoted
// word of the usage is the type word, and loses its quotes in the usage.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

// Number texts as flags accept them: integers with an optional sign and a
// base prefix ("0x1f", "0o17", "017", "0b101"), digits optionally separated
// by "_"; floats as decimal or hexadecimal ("0x1p-2") literals, "Inf",
// "Infinity", "NaN". Errors say "parse error" or "value out of range".
Result<int64_t> ParseInt(std::string_view s);
Result<double> ParseFloat(std::string_view s);
// The shortest text that reads back as `d`, in exponent form when the
// decimal exponent is below -4 or at least 6: "123456", "1e+06", "0.0001",
// "1e-05", "0.5", "+Inf", "NaN". Float flags print their values so.
std::string FormatFloat(double d);

}  // namespace qv::flag

#endif  // QV_LIB_FLAG_FLAG_H_
