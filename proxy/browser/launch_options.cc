/*
 * Reads the worker's launch options back from its environment and keeps Chromium's feature switch
 * whole. Because only one --disable-features copy counts, DisableFeaturesCopies collects every
 * copy from an argument list in order. MergedDisableFeatures folds those copies and the worker's
 * own names into one switch. LastCopyHoldsAll checks whether the last copy already names
 * everything, so the arguments can be left as they are.
 */
#include "proxy/browser/launch_options.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "proxy/base/env.h"

namespace qv::browser {

LaunchOptions LaunchOptionsFromWorkerEnvironment() {
  LaunchOptions opts;
  // Only the exact word turns the window on: a typo must not pop up a
  // browser on the user's desktop.
  opts.headless = EnvValue(kEnvWorkerHeadless) != "false";
  // An unset variable gives an empty path, which selects the automation driver's own Chromium.
  opts.chromium_executable = EnvValue(kEnvChromiumPath);
  return opts;
}

namespace {

// The feature names of one switch value, without empty names.
std::vector<std::string_view> Names(std::string_view list) {
  // Splits on every comma and drops empty pieces, so "A,,B" and "A,B," both give A and B.
  std::vector<std::string_view> names;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    if (!name.empty()) names.push_back(name);
    // No comma is left, so the last piece has been taken.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}

}  // namespace

std::vector<std::string> DisableFeaturesCopies(const std::vector<std::string>& argv) {
  std::vector<std::string> copies;
  for (const std::string& arg : argv) {
    // The prefix includes the "=", so "--disable-features-x=D" and a bare "--disable-features" are
    // not taken as copies.
    if (arg.starts_with(kDisableFeaturesSwitch)) {
      copies.push_back(arg.substr(kDisableFeaturesSwitch.size()));
    }
  }
  return copies;
}

std::string MergedDisableFeatures(const std::vector<std::string>& copies,
                                  const std::vector<std::string_view>& more) {
  std::set<std::string_view> seen;
  std::string out(kDisableFeaturesSwitch);
  auto add = [&](std::string_view name) {
    // A name seen before is skipped, so its first mention fixes its place in the merged list.
    if (!seen.insert(name).second) return;
    // A comma goes only between names; with no names at all the result is the bare switch.
    if (out.size() > kDisableFeaturesSwitch.size()) out += ',';
    out += name;
  };
  for (const std::string& copy : copies) {
    for (std::string_view name : Names(copy)) add(name);
  }
  for (std::string_view name : more) add(name);
  return out;
}

bool LastCopyHoldsAll(const std::vector<std::string>& copies,
                      const std::vector<std::string_view>& more) {
  // With no copies nothing is turned off, so only an empty `more` is held.
  if (copies.empty()) return more.empty();
  const std::vector<std::string_view> last = Names(copies.back());
  auto held = [&](std::string_view name) {
    return std::find(last.begin(), last.end(), name) != last.end();
  };
  for (const std::string& copy : copies) {
    for (std::string_view name : Names(copy)) {
      // Names match whole: "Bx" in the last copy does not hold "B".
      if (!held(name)) return false;
    }
  }
  return std::all_of(more.begin(), more.end(), held);
}

}  // namespace qv::browser
