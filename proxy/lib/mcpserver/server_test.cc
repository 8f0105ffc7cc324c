/*
 * Tests the server's JSON-RPC message handling. Each test builds a Server, registers handlers with
 * AddTool, and passes raw message text through HandleMessage. It then compares either the exact
 * reply text or fields of the parsed reply. Per-connection state carries from one message to the
 * next within a test: initialize fixes the protocol revision that decides whether batches are
 * answered, and a cancellation for an id not yet seen is held until a call with that id arrives or
 * the connection is reset. Because whole replies are compared as strings, the encoder's key order
 * and escaping are pinned too.
 */
#include "proxy/lib/mcpserver/server.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/env.h"
#include "proxy/lib/mcpserver/test_tool.h"
#include "proxy/testing/support/time_scale.h"

namespace qv::mcpserver {
namespace {

using namespace std::chrono_literals;

json::Value Schema() {
  json::Object props;
  props["url"] = json::Object{{"type", "string"}, {"description", "Where <to> go."}};
  props["count"] = json::Object{{"type", "number"}, {"minimum", 1}, {"maximum", 10}};
  return json::Object{{"type", "object"},
                      {"properties", std::move(props)},
                      {"required", json::Array{"url", "count"}}};
}

// Runs one message with a background context. An empty optional (notifications, client responses,
// skipped calls) becomes the text "<no reply>", so tests can compare every outcome with EXPECT_EQ.
std::string Reply(Server& s, std::string_view raw) {
  std::optional<std::string> r = s.HandleMessage(Context::Background(), raw);
  return r ? *r : "<no reply>";
}

// initialize echoes a protocol version the server supports and answers any other with
// kLatestProtocolVersion. The tools capability reports listChanged from the options, and
// "instructions" appears only when it is set.
TEST(ServerTest, InitializeAnswersKnownVersionElseLatest) {
  Server s("demo", "0.1.0");
  // The exact text pins the order of the result's keys: protocolVersion, capabilities, serverInfo.
  EXPECT_EQ(Reply(s, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
                     R"("protocolVersion":"2025-06-18","capabilities":{},)"
                     R"("clientInfo":{"name":"c","version":"1"}}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{"tools":{"listChanged":true}},)"
            R"("serverInfo":{"name":"demo","version":"0.1.0"}}})");
  // The latest revision's text, spliced into the expected replies for versions the server does not
  // know.
  const std::string latest = std::string(kLatestProtocolVersion);
  // "1999-01-01" is not a supported revision, so the reply carries the latest one instead of the
  // client's.
  EXPECT_EQ(Reply(s, R"({"jsonrpc":"2.0","id":2,"method":"initialize",)"
                     R"("params":{"protocolVersion":"1999-01-01"}})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":")" + latest +
                R"(","capabilities":{"tools":{"listChanged":true}},)"
                R"("serverInfo":{"name":"demo","version":"0.1.0"}}})");
  // No params at all still gets an answer.
  EXPECT_NE(Reply(s, R"({"jsonrpc":"2.0","id":3,"method":"initialize"})").find(latest),
            std::string::npos);

  // Turning tools_list_changed off flips the capability flag, and setting instructions adds that
  // field after serverInfo. The string id "x" shows that non-numeric ids are echoed as well.
  ServerOptions options;
  options.tools_list_changed = false;
  options.instructions = "hi";
  Server quiet("agent", "0.5.0", options);
  EXPECT_EQ(Reply(quiet, R"({"jsonrpc":"2.0","id":"x","method":"initialize",)"
                         R"("params":{"protocolVersion":"2024-11-05"}})"),
            R"({"jsonrpc":"2.0","id":"x","result":{"protocolVersion":"2024-11-05",)"
            R"("capabilities":{"tools":{"listChanged":false}},)"
            R"("serverInfo":{"name":"agent","version":"0.5.0"},"instructions":"hi"}})");
}

// ping answers with an empty result object and returns the id unchanged, whether it is a string,
// zero, or a long integer.
TEST(ServerTest, PingEchoesIdOfEitherKind) {
  Server s("demo", "0.1.0");
  EXPECT_EQ(Reply(s, R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})"),
            R"({"jsonrpc":"2.0","id":"p-1","result":{}})");
  EXPECT_EQ(Reply(s, R"({"jsonrpc":"2.0","id":0,"method":"ping","params":{}})"),
            R"({"jsonrpc":"2.0","id":0,"result":{}})");
  // The reply must repeat these digits exactly as the client wrote them.
  EXPECT_EQ(Reply(s, R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":9007199254740993,"result":{}})");
}

// tools/list orders tools by byte value, so the uppercase "C.upper" comes before "a.first". The
// cursor is ignored. Every annotation hint is written out, falling back to readOnly false,
// destructive true, idempotent false and openWorld true when a tool sets none.
TEST(ServerTest, ToolsListSortedWithResolvedHints) {
  Server s("demo", "0.1.0");
  auto ok = [](const Context&, const CallToolRequest&) { return TextResult("ok"); };
  // MakeTool with no schema gives inputSchema {"type":"object"}, as the expected listing shows.
  Tool b = MakeTool("b.second", "Second.");
  b.annotations.read_only_hint = true;
  b.annotations.destructive_hint = false;
  b.annotations.idempotent_hint = true;
  b.annotations.open_world_hint = false;
  // A tool's title is listed both at the top level and inside its annotations.
  b.title = "Second tool";
  s.AddTool(b, ok);
  s.AddTool(MakeTool("a.first", "First & best.", Schema()), ok);
  // An empty schema object is also listed as {"type":"object"}.
  s.AddTool(MakeTool("C.upper", "", json::Object{}), ok);

  EXPECT_EQ(
      Reply(s, R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"cursor":"abc"}})"),
      R"({"jsonrpc":"2.0","id":5,"result":{"tools":[)"
      R"({"name":"C.upper","description":"","inputSchema":{"type":"object"},)"
      R"("annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,)"
      R"("openWorldHint":true}},)"
      R"({"name":"a.first","description":"First \u0026 best.","inputSchema":{"type":"object",)"
      R"("properties":{"count":{"maximum":10,"minimum":1,"type":"number"},)"
      R"("url":{"description":"Where \u003cto\u003e go.","type":"string"}},)"
      R"("required":["url","count"]},)"
      R"("annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,)"
      R"("openWorldHint":true}},)"
      R"({"name":"b.second","title":"Second tool","description":"Second.",)"
      R"("inputSchema":{"type":"object"},)"
      R"("annotations":{"title":"Second tool","readOnlyHint":true,"destructiveHint":false,)"
      R"("idempotentHint":true,"openWorldHint":false}}]}})");

  // ListTools gives the same sorted order as the listing sent on the wire.
  std::vector<Tool> listed = s.ListTools();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].name, "C.upper");
  EXPECT_EQ(listed[2].name, "b.second");
}

// Registering under a name already in use replaces both the description and the handler, so the
// count stays one and the call runs the new handler.
TEST(ServerTest, AddToolReplacesSameName) {
  Server s("demo", "0.1.0");
  s.AddTool(MakeTool("t", "old"),
            [](const Context&, const CallToolRequest&) { return TextResult("old"); });
  s.AddTool(MakeTool("t", "new"),
            [](const Context&, const CallToolRequest&) { return TextResult("new"); });
  ASSERT_EQ(s.ListTools().size(), 1u);
  EXPECT_EQ(s.ListTools()[0].description, "new");
  EXPECT_EQ(Reply(s, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"new"}]}})");
}

// Shows how each result kind maps onto the content array, and that arguments reach the handler
// without change.
TEST(ServerTest, ToolsCallResultsAndArguments) {
  // Works without initialize: the server behind a connection may be new.
  Server s("demo", "0.1.0");
  // Holds the last request the echo handler received.
  CallToolRequest seen;
  s.AddTool(MakeTool("echo"), [&](const Context&, const CallToolRequest& req) {
    seen = req;
    return TextResult("a<b");
  });
  s.AddTool(MakeTool("fail"),
            [](const Context&, const CallToolRequest&) { return ErrorResult("url is required"); });
  s.AddTool(MakeTool("shot"), [](const Context&, const CallToolRequest&) {
    // The expected reply puts the text block first and the image block second.
    return ImageResult("{\"w\":1}", "iVBORw0=", "image/png");
  });

  EXPECT_EQ(Reply(s, R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                     R"("params":{"name":"echo","arguments":{"url":"x","n":"5"}}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a\u003cb"}]}})");
  EXPECT_EQ(seen.name, "echo");
  // Re-encoding the arguments gives sorted keys ("n" before "url"), whatever order the client sent
  // them in.
  EXPECT_EQ(json::Encode(seen.arguments), R"({"n":"5","url":"x"})");

  // Arguments reach the handler as sent, whatever their kind, or null.
  Reply(s, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo",)"
           R"("arguments":[1,"two"]}})");
  // An array is forwarded as the arguments; no check requires an object.
  EXPECT_EQ(json::Encode(seen.arguments), R"([1,"two"])");
  Reply(s, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo"}})");
  // When "arguments" is absent, the handler sees null.
  EXPECT_TRUE(seen.arguments.is_null());

  // ErrorResult produces a normal result with isError true, not a JSON-RPC error object.
  EXPECT_EQ(Reply(s, R"({"jsonrpc":"2.0","id":"f","method":"tools/call",)"
                     R"("params":{"name":"fail","arguments":{}}})"),
            R"({"jsonrpc":"2.0","id":"f","result":{"content":[{"type":"text",)"
            R"("text":"url is required"}],"isError":true}})");
  EXPECT_EQ(Reply(s, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"shot"}})"),
            R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{\"w\":1}"},)"
            R"({"type":"image","data":"iVBORw0=","mimeType":"image/png"}]}})");
}

// Each malformed message maps to one error code. The id is echoed only when the text parsed, the
// id is a string or number, and the message is a single object; in every other case the id is
// null.
TEST(ServerTest, ProtocolErrors) {
  Server s("demo", "0.1.0");
  s.AddTool(MakeTool("boom"), [](const Context&, const CallToolRequest&) -> CallToolResult {
    throw std::runtime_error("bad");
  });
  // One malformed message, the error code it must get, and the id text the reply must carry.
  struct Case {
    const char* raw;
    int code;
    const char* id;  // JSON text of the echoed id
  };
  // In order, the cases cover text that does not parse, shapes that are not a request (a batch
  // before any initialize, a non-object, a missing or non-string method, a wrong or missing
  // jsonrpc, an id of bool, null or object), an unknown method, bad tools/call params, and a
  // handler that throws.
  const Case cases[] = {
      {"not json", kParseError, "null"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", kParseError, "null"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequest, "null"},
      {"[]", kInvalidRequest, "null"},
      {R"("ping")", kInvalidRequest, "null"},
      {R"({})", kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","method":5})", kInvalidRequest, "null"},
      {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", kInvalidRequest, "7"},
      {R"({"id":7,"method":"ping"})", kInvalidRequest, "7"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", kMethodNotFound, "7"},
      {R"({"jsonrpc":"2.0","id":"s","method":"notifications/initialized"})", kMethodNotFound,
       R"("s")"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call"})", kInvalidParams, "8"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":[1]})", kInvalidParams, "8"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"arguments":{}}})",
       kInvalidParams, "8"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":3}})", kInvalidParams,
       "8"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"nope"}})", kInvalidParams,
       "8"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/list","params":"x"})", kInvalidParams, "9"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"boom"}})", kInternalError,
       "9"},
  };
  // For every case, the envelope must be jsonrpc "2.0" with an id, an error holding an integer
  // code and a string message, and no result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    std::optional<std::string> reply = s.HandleMessage(Context::Background(), c.raw);
    ASSERT_TRUE(reply.has_value());
    Result<json::Value> v = json::Parse(*reply);
    ASSERT_TRUE(v.has_value()) << *reply;
    EXPECT_EQ(json::Encode(*v->Find("jsonrpc")), R"("2.0")");
    ASSERT_NE(v->Find("id"), nullptr) << *reply;
    EXPECT_EQ(json::Encode(*v->Find("id")), c.id);
    ASSERT_NE(v->Find("error"), nullptr) << *reply;
    EXPECT_EQ(v->Find("error")->Find("code")->as_int(), c.code);
    EXPECT_TRUE(v->Find("error")->Find("message")->is_string());
    EXPECT_EQ(v->Find("result"), nullptr);
  }
  // The exact parse-error text: code -32700, message "Parse error", id null.
  EXPECT_EQ(Reply(s, "{"), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"
                           R"("message":"Parse error"}})");
  // An unknown tool is reported as invalid params (-32602), with the tool's name in the message,
  // not as method not found.
  EXPECT_EQ(Reply(s, R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"x"}})"),
            R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Unknown tool: x"}})");
}

// Requests the reader will not take whole still get their own reply, and
// every reply carries the request's id exactly as the client wrote it.
TEST(ServerTest, EveryRequestIsAnsweredUnderItsIdAsWritten) {
  Server s("demo", "0.1.0");
  // Counts handler runs. It must stay zero because every echo call below is refused before
  // dispatch.
  std::atomic<int> calls{0};
  s.AddTool(MakeTool("echo"), [&](const Context&, const CallToolRequest&) {
    ++calls;
    return TextResult("ran");
  });
  // Sits at {"params":{"arguments":{"a": ...}}} inside the outer object, so its depth is 20000 + 3
  // = 20003, the figure the expected message names.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  struct Case {
    std::string raw;
    // When the text holds "...", only the part before it is compared.
    std::string reply;  // the whole reply, or its beginning up to "..."
    std::string in_message;
  };
  // The id comes after params in each case, so a refused message must still have its id found past
  // the part that was refused.
  const std::string call = R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo",)";
  // The ids cover integers past the unsigned 64-bit range, a huge negative value, 1.50 with its
  // trailing zero, and lone surrogate escapes; each must be echoed exactly as written. 1e400 and
  // -1e400 are out of double range and turn the call into an invalid request.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":18446744073709551617,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551617,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":-99999999999999999999999,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-99999999999999999999999,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1.50,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":"a\ud800b","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a\ud800b","result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":"\udc00","method":"nope"})",
       R"({"jsonrpc":"2.0","id":"\udc00","error":{"code":-32601,"message":"Method not found: nope"}})",
       ""},
      {call + R"("arguments":{"a":)" + deep + R"(}},"id":41})",
       R"({"jsonrpc":"2.0","id":41,"error":{"code":-32600,"message":"Invalid Request: the message nests 20003 levels deep, more than the 10000 this server reads"}})",
       ""},
      {call + R"("arguments":{"a":1e400}},"id":"n\ud83d"})",
       R"({"jsonrpc":"2.0","id":"n\ud83d","error":{"code":-32600,...)", "the number 1e400 is"},
      {call + R"("arguments":{"a":-1e400}},"id":18446744073709551618})",
       R"({"jsonrpc":"2.0","id":18446744073709551618,"error":{"code":-32600,...)",
       "the number -1e400 is"},
  };
  // Runs every case and compares the reply as the case says.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 120));
    const std::string reply = Reply(s, c.raw);
    // Compares only the prefix, since the message after the code may vary.
    if (const size_t dots = c.reply.find("..."); dots != std::string::npos) {
      EXPECT_EQ(reply.substr(0, dots), c.reply.substr(0, dots));
    } else {
      EXPECT_EQ(reply, c.reply);
    }
    // The out-of-range cases must also quote the number and the 1.8e308 bound in their message.
    if (!c.in_message.empty()) {
      EXPECT_NE(reply.find(c.in_message), std::string::npos) << reply;
      EXPECT_NE(reply.find("1.8e308"), std::string::npos) << reply;
    }
  }
  // Confirms that no refused call reached its tool.
  EXPECT_EQ(calls.load(), 0) << "no refused call reached its tool";
  // A notification beyond the limits gets no reply, as any notification.
  EXPECT_EQ(Reply(s, R"({"jsonrpc":"2.0","method":"notifications/x","params":)" + deep + "}"),
            "<no reply>");
  // Text that is not JSON has no id to answer under.
  EXPECT_EQ(Reply(s, R"({"jsonrpc":"2.0","id":5,"method":"ping",})"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
}

// Messages without an id get no reply and run nothing, including unknown methods and tools/call.
// Responses the client sends back, with a result or an error, are dropped as well.
TEST(ServerTest, NotificationsAndClientResponsesGetNoReply) {
  Server s("demo", "0.1.0");
  std::atomic<int> calls{0};
  s.AddTool(MakeTool("t"), [&](const Context&, const CallToolRequest&) {
    ++calls;
    return TextResult("ok");
  });
  for (const char* raw : {
           R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
           R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{"x":1}})",
           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})",
           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":"junk"})",
           R"({"jsonrpc":"2.0","method":"no/such/method"})",
           R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"t"}})",
           R"({"jsonrpc":"2.0","id":3,"result":{}})",
           R"({"jsonrpc":"2.0","id":"r","error":{"code":1,"message":"m"}})",
       }) {
    // Each message must produce no reply.
    EXPECT_EQ(Reply(s, raw), "<no reply>") << raw;
  }
  // The tools/call that had no id never ran its handler.
  EXPECT_EQ(calls.load(), 0);
}

// A notifications/cancelled whose requestId matches a running call ends that call's context. The
// call's reply is then suppressed.
TEST(ServerTest, CancelledNotificationEndsRunningCall) {
  Server s("demo", "0.1.0");
  // Set after call_ctx is written, so the main thread can read call_ctx once it sees this flag.
  std::atomic<bool> started{false};
  std::optional<Context> call_ctx;  // set before `started`
  std::optional<Error> handler_saw;
  // Waits up to ten seconds on the context, which a cancel ends early, then records the context's
  // error.
  s.AddTool(MakeTool("wait"), [&](const Context& ctx, const CallToolRequest&) {
    call_ctx = ctx;
    started = true;
    ctx.WaitFor(10s);
    handler_saw = ctx.Err();
    return TextResult("done");
  });
  // Starts as "unset" so that a nullopt after the join proves HandleMessage returned no reply.
  std::optional<std::string> reply = "unset";
  // Runs on its own thread because HandleMessage blocks until the handler returns.
  std::thread call([&] {
    reply = s.HandleMessage(Context::Background(),
                            R"({"jsonrpc":"2.0","id":"c1","method":"tools/call",)"
                            R"("params":{"name":"wait"}})");
  });
  while (!started) std::this_thread::sleep_for(1ms);
  // Same id as a number is a different request: nothing happens to "c1".
  // A cancel ends the call's context before its handling returns, so the
  // context tells at once.
  Reply(s, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  // Numeric id 1 does not match string id "c1", so the call's context is still live.
  EXPECT_FALSE(call_ctx->Done());
  auto t0 = std::chrono::steady_clock::now();
  Reply(s, R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
           R"("params":{"requestId":"c1","reason":"user"}})");
  call.join();
  // The call ends well within the Scaled(5s) bound and far short of the handler's ten-second wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, Scaled(5s));
  ASSERT_TRUE(handler_saw.has_value());
  // The handler saw a cancellation, not a timeout.
  EXPECT_TRUE(Is(*handler_saw, kCanceled));
  // The client has given up on the request: no reply for it.
  EXPECT_FALSE(reply.has_value());
}

// A cancel that arrives before its call is remembered. That call is skipped without a reply, and
// the remembered id is used up.
TEST(ServerTest, CancelBeforeStartSkipsCall) {
  // A call still waiting in a transport's queue when its cancellation
  // arrives never runs.
  Server s("demo", "0.1.0");
  std::atomic<int> calls{0};
  s.AddTool(MakeTool("t"), [&](const Context&, const CallToolRequest&) {
    ++calls;
    return TextResult("ok");
  });
  // No call with id 42 has run yet, so this id is stored.
  Reply(s, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":42}})");
  // The stored cancel swallows this call: no reply, and no handler run.
  EXPECT_EQ(Reply(s, R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"t"}})"),
            "<no reply>");
  EXPECT_EQ(calls.load(), 0);
  // Forgotten once used; other ids unaffected.
  EXPECT_NE(Reply(s, R"({"jsonrpc":"2.0","id":43,"method":"tools/call","params":{"name":"t"}})"),
            "<no reply>");
  // Id 43 was never cancelled, so it runs once.
  EXPECT_EQ(calls.load(), 1);
}

// The caller's context flows into the handler. Unlike a cancel notification, a caller context that
// is already cancelled still yields a reply.
TEST(ServerTest, CallerContextReachesHandler) {
  Server s("demo", "0.1.0");
  std::optional<Error> seen;
  s.AddTool(MakeTool("t"), [&](const Context& ctx, const CallToolRequest&) {
    seen = ctx.Err();
    return TextResult(ctx.Done() ? "done" : "live");
  });
  // Cancelled before the message is handled, so the handler sees Done() and a kCanceled error.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  std::optional<std::string> r = s.HandleMessage(
      ctx, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t"}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->find("\"done\""), std::string::npos);
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(Is(*seen, kCanceled));
}

// Builds an initialize request with id "init" that asks for the given revision.
std::string Initialize(std::string_view version) {
  return R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":")" +
         std::string(version) + R"(","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";
}

// Receivers of 2025-03-26 must take batches; the revisions before and after
// it have none. A batch is answered (its members in order, notifications
// unanswered) exactly when the connection negotiated that revision, also
// behind a server that replaced the one it was negotiated with.
TEST(ServerTest, BatchesAreAnsweredForTheRevisionThatRequiresThem) {
  // Holds a ping, a notification and a call. The answer keeps the two requests in order and leaves
  // out the notification.
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"t"}}])";
  const std::string answered = R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
                               R"({"jsonrpc":"2.0","id":2,"result":{"content":[)"
                               R"({"type":"text","text":"ok"}]}}])";
  // A refused batch gets one error object, not an array, with id null and invalid request.
  const std::string refused =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
      R"("message":"Invalid Request: batches are not supported by this protocol version"}})";
  // Tries every supported revision plus one unknown revision. The unknown one is answered with the
  // latest revision and still expects batches refused.
  std::vector<std::string> versions(SupportedProtocolVersions().begin(),
                                    SupportedProtocolVersions().end());
  versions.push_back("1999-01-01");  // answered with the latest
  for (const std::string& version : versions) {
    SCOPED_TRACE(version);
    Server s("demo", "0.1.0");
    s.AddTool(MakeTool("t"),
              [](const Context&, const CallToolRequest&) { return TextResult("ok"); });
    // A fresh server, with no revision negotiated, refuses batches.
    EXPECT_EQ(Reply(s, batch), refused) << "before any initialize";
    Reply(s, Initialize(version));
    const bool batches = version == kBatchProtocolVersion;
    EXPECT_EQ(Reply(s, batch), batches ? answered : refused);
    // The remaining checks run only for the revision that takes batches.
    if (!batches) continue;
    // A batch of only notifications gets no reply at all.
    EXPECT_EQ(Reply(s, R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])"),
              "<no reply>");
    // An empty batch is an invalid request even under the batch revision.
    EXPECT_EQ(json::Parse(Reply(s, "[]"))->Find("error")->Find("code")->as_int(), kInvalidRequest);
    // Ids inside batch members are echoed as written too.
    EXPECT_EQ(Reply(s, R"([{"jsonrpc":"2.0","id":18446744073709551617,"method":"ping"},)"
                       R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"}])"),
              R"([{"jsonrpc":"2.0","id":18446744073709551617,"result":{}},)"
              R"({"jsonrpc":"2.0","id":"\ud800","result":{}}])");
    // After AdoptConnection(s), next answers batches as s did, without its own initialize.
    Server next("demo", "0.1.0");
    next.AdoptConnection(s);
    EXPECT_EQ(Reply(next, R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"),
              R"([{"jsonrpc":"2.0","id":1,"result":{}}])");
    // ForgetConnection clears the negotiated revision, so batches are refused again.
    next.ForgetConnection();
    EXPECT_EQ(Reply(next, R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"), refused);
  }
}

// Every request gets its one reply: a cancel that names a call already
// over, or an id no call had, must not swallow a later request with that
// id (the next connection numbers its requests afresh).
TEST(ServerTest, LateAndStrayCancelsSwallowNoLaterRequest) {
  // Shows that a cancel which does not match a live or later call cannot swallow a reply meant for
  // a different connection.
  Server s("demo", "0.1.0");
  s.AddTool(MakeTool("t"), [](const Context&, const CallToolRequest&) { return TextResult("ok"); });
  auto call = [&](int id) {
    return Reply(s, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                        R"(,"method":"tools/call","params":{"name":"t"}})");
  };
  auto cancel = [&](int id) {
    Reply(s, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                 std::to_string(id) + "}}");
  };
  // Negotiates a revision that has no batches.
  Reply(s, Initialize("2025-06-18"));
  ASSERT_NE(call(5).find("ok"), std::string::npos);
  // Call 5 has already finished, so this cancel is dropped rather than stored.
  cancel(5);  // after its call ended
  EXPECT_NE(call(5).find("ok"), std::string::npos) << "the same id, on a new connection";

  // No call with id 9 has run, so the cancel is stored. The initialize that follows clears it.
  cancel(9);  // no call of that id ran on this connection
  Reply(s, Initialize("2025-06-18"));
  EXPECT_NE(call(9).find("ok"), std::string::npos) << "after a fresh initialize";

  // Stored, then cleared by ForgetConnection.
  cancel(11);
  s.ForgetConnection();
  EXPECT_NE(call(11).find("ok"), std::string::npos) << "after the connection ended";
}

// An answer too large for the clients costs the call, never the
// connection: it becomes an error result that says how large it was; one
// that fits goes out whole. In a batch the members share the one bound.
TEST(ServerTest, AnswersOverTheReplyBoundBecomeAnErrorResult) {
  // Returns n 'x' characters, where n is read from the arguments and a missing n counts as zero.
  Server s("demo", "0.1.0");
  s.AddTool(MakeTool("big"), [](const Context&, const CallToolRequest& req) {
    return TextResult(
        std::string(static_cast<size_t>(json::ArgInt(req.arguments, "n").value_or(0)), 'x'));
  });
  // The doubled braces are fmt's escape for literal '{' and '}'.
  auto call = [&](int id, size_t n) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"big",)"
                       R"("arguments":{{"n":{}}}}}}})",
                       id, n);
  };
  struct Case {
    size_t text_bytes;
    bool whole;
  };
  // Reply size with empty text. Since 'x' needs no escaping, a text of n bytes gives a reply of
  // overhead + n bytes. With a bound of 1000 and an overhead of 80, for example, 920 bytes fit and
  // 921 do not.
  const size_t overhead = Reply(s, call(1, 0)).size();
  for (const Case& c : {Case{kMaxReplyBytes - overhead, true},
                        Case{kMaxReplyBytes - overhead + 1, false}, Case{20u << 20, false}}) {
    SCOPED_TRACE(c.text_bytes);
    std::string reply = Reply(s, call(1, c.text_bytes));
    // Even the error that replaces an oversized answer stays within the bound.
    EXPECT_LE(reply.size(), kMaxReplyBytes);
    Result<json::Value> v = json::Parse(reply);
    ASSERT_TRUE(v.has_value());
    const json::Value* result = v->Find("result");
    ASSERT_NE(result, nullptr);
    const std::string& text = result->Find("content")->as_array()[0].Find("text")->as_string();
    if (c.whole) {
      EXPECT_EQ(text.size(), c.text_bytes);
      EXPECT_EQ(result->Find("isError"), nullptr);
    } else {
      EXPECT_TRUE(result->Find("isError")->as_bool());
      // The error states the size the whole reply would have had: overhead plus the text.
      EXPECT_NE(text.find(fmt::format("the answer was {} bytes", overhead + c.text_bytes)),
                std::string::npos)
          << text;
    }
  }

  // Negotiates the batch revision so the array below is answered.
  Reply(s, Initialize(kBatchProtocolVersion));
  // Each member fits alone, but two of them exceed the bound. The first goes out whole, and the
  // second becomes an error result because the bound is shared across the batch.
  const size_t half = (kMaxReplyBytes / 2) + 1000;
  std::string reply = Reply(s, "[" + call(1, half) + "," + call(2, half) + "]");
  EXPECT_LE(reply.size(), kMaxReplyBytes);
  Result<json::Value> v = json::Parse(reply);
  ASSERT_TRUE(v.has_value() && v->is_array());
  ASSERT_EQ(v->as_array().size(), 2u);
  EXPECT_EQ(v->as_array()[0].Find("result")->Find("isError"), nullptr);
  EXPECT_TRUE(v->as_array()[1].Find("result")->Find("isError")->as_bool());
}

// Classifies raw text: a request with an id whose method is tools/call, alone or inside a batch.
// The escaped-slash and value-in-params cases show that the method value is read after decoding,
// not matched as text.
TEST(ServerTest, IsToolCall) {
  EXPECT_TRUE(IsToolCall(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})"));
  EXPECT_FALSE(IsToolCall(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  EXPECT_FALSE(IsToolCall(R"({"jsonrpc":"2.0","method":"tools/call"})"));
  // A batch holding a call runs where calls run.
  EXPECT_TRUE(IsToolCall(R"([{"jsonrpc":"2.0","id":1,"method":"tools/call"}])"));
  EXPECT_FALSE(IsToolCall(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"));
  EXPECT_FALSE(IsToolCall("garbage"));
  EXPECT_TRUE(IsToolCall(R"({"jsonrpc":"2.0","id":1,"method":"tools\/call"})"));
  EXPECT_FALSE(
      IsToolCall(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":"tools/call"}})"));
}

}  // namespace
}  // namespace qv::mcpserver
