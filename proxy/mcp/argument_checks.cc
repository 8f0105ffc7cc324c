#include "proxy/mcp/argument_checks.h"

#include <fmt/format.h>

#include <vector>

#include "proxy/base/quote.h"
#include "proxy/mcp/handlers.h"
#include "proxy/mcp/results.h"

namespace qv::mcp {

namespace {

// "<verb>: <name> is required" unless the text argument is given and not
// empty.
std::optional<std::string> RequiredText(const json::Value& args, std::string_view verb,
                                        std::string_view name) {
  if (!json::ArgString(args, name).value_or("").empty()) return std::nullopt;
  return fmt::format("{}: {} is required", verb, name);
}

}  // namespace

std::optional<std::string> BrowserArgumentRefusal(std::string_view tool, const json::Value& args) {
  if (tool == "chrome.navigate") {
    if (auto r = RequiredText(args, "navigate", "url")) return r;
    return UnlistedValue(args, "navigate", "wait_until", kWaitUntilValues);
  }
  if (tool == "chrome.click") {
    if (auto r = RequiredText(args, "click", "selector")) return r;
    return UnlistedValue(args, "click", "button", kMouseButtons);
  }
  if (tool == "chrome.type") {
    if (auto r = RequiredText(args, "type", "selector")) return r;
    // An empty text is a valid request (it clears the field when asked to).
    std::optional<std::string> text = json::ArgString(args, "text");
    if (!text) return "type: text is required";
    return TypingDelayRefusal(json::ArgNumber(args, "delay_ms").value_or(0), *text);
  }
  if (tool == "chrome.hover") return RequiredText(args, "hover", "selector");
  if (tool == "chrome.select_option") {
    if (auto r = RequiredText(args, "select_option", "selector")) return r;
    std::optional<std::vector<std::string>> values = json::ArgStringList(args, "values");
    if (!values || values->empty()) return "select_option: values is required";
    return std::nullopt;
  }
  if (tool == "chrome.press_key") return RequiredText(args, "press_key", "key");
  if (tool == "chrome.go_back") {
    return UnlistedValue(args, "go_back", "wait_until", kWaitUntilValues);
  }
  if (tool == "chrome.evaluate") return RequiredText(args, "evaluate", "expression");
  if (tool == "chrome.wait_for") {
    if (auto r = RequiredText(args, "wait_for", "selector")) return r;
    // A state the wait does not know would be waited for as "visible" and
    // answered as matched: a plainly wrong answer, so it is refused.
    return UnlistedValue(args, "wait_for", "state", kWaitStates);
  }
  if (tool == "chrome.resize") {
    // The range the schema states is the worker's to enforce.
    if (!json::ArgInt(args, "width")) return "resize: width is required";
    if (!json::ArgInt(args, "height")) return "resize: height is required";
    return std::nullopt;
  }
  if (tool == "chrome.dialog") {
    const std::string action = json::ArgString(args, "action").value_or("");
    if (action == "accept" || action == "dismiss") return std::nullopt;
    return fmt::format("dialog: action must be \"accept\" or \"dismiss\", got {}", Quote(action));
  }
  return std::nullopt;
}

bool MayWaitForBrowser(std::string_view raw) {
  Result<json::Value> msg = json::Parse(raw);
  if (!msg || !msg->is_object()) return false;
  const json::Value* method = msg->FindExact("method");
  if (!method || !method->is_string() || method->as_string() != "tools/call") return false;
  const json::Value* params = msg->FindExact("params");
  const json::Value* name = params ? params->FindExact("name") : nullptr;
  if (!name || !name->is_string() || !name->as_string().starts_with("chrome.")) return false;
  const json::Value* args = params->FindExact("arguments");
  return !BrowserArgumentRefusal(name->as_string(), args ? *args : json::Value());
}

}  // namespace qv::mcp
