// The stdio transport: newline-delimited JSON-RPC messages on a pair of file
// descriptors (normally standard input and output).
//
// One reader (the calling thread) reads the messages. Tool calls run on
// pools of worker threads, each fed by a bounded queue, so several calls
// proceed at once; when a queue is full the call runs on the reader itself,
// which stops reading meanwhile (back-pressure instead of an unbounded
// backlog). Calls that wait for a shared resource (the browser) have a pool
// of their own, and the calls that need none (knowledge tools, calls refused
// at their argument checks) another, so a quick call never waits behind
// calls that are waiting for the browser.
// Every other message is answered on the reader, in order. Each reply is one
// line (message + "\n"), written whole under a lock, so replies of
// concurrent calls never interleave; replies to different requests may come
// in any order.
//
// Signals belong to the caller: it cancels `ctx` on SIGINT/SIGTERM. The
// transport then stops reading at once, drops the calls still queued, and
// returns as soon as the running calls (whose context ends with `ctx`) have
// returned. At the end of input it drops the queued calls as well, waits for
// the running ones and writes their replies before it returns. SIGPIPE must be ignored by the
// process (a closed output then shows as a write error).
#ifndef QV_LIB_MCPSERVER_STDIO_H_
#define QV_LIB_MCPSERVER_STDIO_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/lib/mcpserver/server.h"

namespace qv::mcpserver {

// Handles one raw message; returns the raw reply or nothing. Server's
// HandleMessage, or a dispatcher that forwards to the current server.
// Called from the reader and the workers at once.
using MessageHandler =
    std::function<std::optional<std::string>(const Context& ctx, std::string_view raw)>;

struct StdioOptions {
  // Which messages go to the workers; IsToolCall when unset.
  std::function<bool(std::string_view raw)> runs_on_worker;
  int workers = 5;
  size_t queue_size = 100;
  // Which of the workers' messages may wait for the browser: they run on
  // `workers`. The others run on a lane of their own of `quick_workers`
  // fed by a queue of `quick_queue_size`. Unset: every message may wait,
  // and the quick lane is not started.
  std::function<bool(std::string_view raw)> may_wait;
  int quick_workers = 5;
  size_t quick_queue_size = 100;
  // A longer line is skipped whole and answered with a parse error.
  size_t max_message_bytes = size_t{64} << 20;
};

// Serves until the input ends, `ctx` ends, or reading or writing fails.
// Returns success when the input ended (every reply written); ctx's error
// (Is(err, kCanceled) / kDeadlineExceeded) when the context ended; any other
// error ("mcpserver: read: ...", "mcpserver: write: ...") for an I/O
// failure. Handlers get a context that ends with `ctx` or when the output
// fails.
Status ServeStdio(const MessageHandler& handler, const Context& ctx, int in_fd, int out_fd,
                  StdioOptions options = {});

// The same for one server.
Status ServeStdio(Server& server, const Context& ctx, int in_fd, int out_fd,
                  StdioOptions options = {});

}  // namespace qv::mcpserver

#endif  // QV_LIB_MCPSERVER_STDIO_H_
