// Drives `quorvalent-proxy --stdio` with the official MCP client at the
// edges of what a client takes: a full-page screenshot of a tall page of
// photo-like pixels, a viewport screenshot of it, an evaluate result of
// 12 MiB, a wait for a state the tool does not know, and a long wait during
// which the client pings and which it then cancels, followed by another
// call.
// Usage: node limits.mjs <quorvalent-proxy> <data dir>
// Prints one JSON object with what it saw; exits 1 on any failure.
import http from "node:http";
import { report } from "./report.mjs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [proxy, dataDir] = process.argv.slice(2);

// Noise compresses as badly as a photograph: the PNG of the whole page is
// far over what an answer may carry.
const page = `<!doctype html><html><head><title>Noise</title>
<style>body{margin:0}canvas{display:block}</style></head><body>
<button id="off" disabled>Later</button>
<canvas id="c" width="1280" height="3200"></canvas>
<script>
const c = document.getElementById("c").getContext("2d");
const img = c.createImageData(1280, 3200);
for (let i = 0; i < img.data.length; i++) img.data[i] = (i % 4 === 3) ? 255 : Math.random() * 256;
c.putImageData(img, 0, 0);
</script></body></html>`;

const server = http.createServer((req, res) => {
  res.writeHead(200, { "content-type": "text/html" });
  res.end(page);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const url = `http://127.0.0.1:${server.address().port}/`;

const summary = (result) => ({
  isError: !!result.isError,
  text: (result.content || []).filter((c) => c.type === "text").map((c) => c.text).join(""),
  images: (result.content || []).filter((c) => c.type === "image").map((c) => c.data.length),
});

const out = {};
const transport = new StdioClientTransport({
  command: proxy,
  args: ["--stdio", "--data-dir", dataDir],
  env: process.env,
  stderr: "inherit",
});
const client = new Client({ name: "quorvalent-limits", version: "1.0.0" });
const call = async (name, args, options) =>
  summary(await client.callTool({ name, arguments: args }, undefined, options));
await report(
  out,
  async () => {
    await client.connect(transport);
    out.navigate = await call("chrome.navigate", { url });
    out.full_page = await call("chrome.take_screenshot", { full_page: true });
    out.viewport = await call("chrome.take_screenshot", {});
    const big = await call("chrome.evaluate", { expression: "'x'.repeat(12 * 1024 * 1024)" });
    out.evaluate = { isError: big.isError, bytes: big.text.length };
    try {
      const v = JSON.parse(big.text);
      out.evaluate.truncated = v.truncated === true;
      out.evaluate.notice = v.notice || "";
      out.evaluate.result_bytes = v.result_bytes;
    } catch (e) {
      out.evaluate.parse_error = String(e);
    }
    out.wait_unknown = await call("chrome.wait_for", { selector: "#off", state: "enabled" });

    // A wait of 10 s that the client gives up on at once: no answer comes for
    // it, and the connection goes on.
    const gaveUp = new AbortController();
    const waiting = call(
      "chrome.wait_for",
      { selector: "#never", timeout_ms: 10000 },
      { signal: gaveUp.signal },
    ).then(
      () => "answered",
      (e) => (gaveUp.signal.aborted ? "cancelled" : "failed: " + e),
    );
    // The ping goes out behind the wait and is answered while it runs.
    out.ping = await client.ping().then(
      () => "ok",
      (e) => "failed: " + e,
    );
    gaveUp.abort("the user stopped it");
    out.cancelled = await waiting;
    out.after = await call("chrome.evaluate", { expression: "6 * 7" });
    out.tools = (await client.listTools()).tools.length;
    await client.close();
  },
  () => server.close(),
);
