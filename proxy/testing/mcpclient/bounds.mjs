// Drives `quorvalent-proxy --stdio` with the official MCP client through
// pages that make answers grow: a click whose page sends 300 requests into a
// sensitive area, each to an address of 9 KB; a click that raises 40
// dialogs of 1 MB; the console read after it; an address of 1.9 MB kept in
// the fragment; typing whose delays cannot fit a call, each followed by
// another call; and last a click that raises 2,000 dialogs of 12 KB, more
// than it can wait for.
// Usage: node bounds.mjs <quorvalent-proxy> <data dir>
// Prints one JSON object with what it saw; exits 1 on any failure.
import fs from "node:fs";
import http from "node:http";
import { report } from "./report.mjs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [proxy, dataDir] = process.argv.slice(2);

const page = `<!doctype html><html><head><title>Bursts</title></head><body>
<input id="q">
<button id="burst" onclick="
  for (let i = 0; i < 300; i++) {
    const x = new XMLHttpRequest();
    x.open('POST', '/admin/items/' + i + '?state=' + 's'.repeat(9000), false);
    try { x.send('{}'); } catch (e) {}
  }">Save all</button>
<button id="big-dialogs" onclick="
  for (let i = 0; i < 40; i++) confirm(i + ' ' + 'm'.repeat(1024 * 1024));">Confirm big</button>
<button id="many-dialogs" onclick="
  for (let i = 0; i < 2000; i++) confirm(i + ' ' + 'n'.repeat(12 * 1024));">Confirm many</button>
<button id="plain">Plain</button>
</body></html>`;

const posts = [];
const server = http.createServer((req, res) => {
  if (req.method === "POST") posts.push(req.url.length);
  res.writeHead(200, { "content-type": "text/html" });
  res.end(page);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const url = `http://127.0.0.1:${server.address().port}/`;

const contextPath = `${dataDir}-context.json`;
fs.writeFileSync(
  contextPath,
  JSON.stringify({ target_url: url, sensitive_areas: [{ url_pattern: "/admin/**" }] }),
);

const out = { calls: [] };
const transport = new StdioClientTransport({
  command: proxy,
  args: ["--stdio", "--data-dir", dataDir, "--project-id", "demo", "--app-context-path", contextPath],
  env: process.env,
  stderr: "inherit",
});
const client = new Client({ name: "quorvalent-bounds", version: "1.0.0" });
// Each call as the agent meets it: its text's size, how long it took, and
// its text parsed where it is JSON.
const call = async (label, name, args) => {
  const started = Date.now();
  const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  const text = (result.content || []).filter((c) => c.type === "text").map((c) => c.text).join("");
  let json = null;
  try {
    json = JSON.parse(text);
  } catch (e) {}
  const seen = {
    label,
    isError: !!result.isError,
    bytes: Buffer.byteLength(text),
    ms: Date.now() - started,
    text: text.length > 2000 ? text.slice(0, 1000) + " ... " + text.slice(-1000) : text,
    json: json && typeof json === "object" && !Array.isArray(json) ? summarize(json) : null,
  };
  out.calls.push(seen);
  return seen;
};
// The keys of an answer with the sizes of its lists and the beginnings of
// its texts, enough to check what it says without printing it all.
function summarize(v) {
  const s = {};
  for (const [k, x] of Object.entries(v)) {
    if (Array.isArray(x)) s[k] = { length: x.length, first: x.length ? JSON.stringify(x[0]).slice(0, 300) : "" };
    else if (typeof x === "string") s[k] = x.length > 600 ? x.slice(0, 300) + " ... " + x.slice(-300) : x;
    else if (x && typeof x === "object") s[k] = summarize(x);
    else s[k] = x;
  }
  return s;
}

await report(
  out,
  async () => {
    await client.connect(transport);
    await call("navigate", "chrome.navigate", { url });
    // The page's handler sends its 300 posts one after another, each
    // paused and refused on its way: the click is given the time they take
    // on a busy machine, so what is judged is the answer, not the speed.
    await call("burst", "chrome.click", { selector: "#burst", timeout_ms: 30000 });
    await call("big_dialogs", "chrome.click", { selector: "#big-dialogs" });
    await call("console", "chrome.console_messages", {});
    await call("push_state", "chrome.evaluate", {
      expression: "history.pushState({}, '', '/q#' + 'c'.repeat(1.9e6)); location.href.length",
    });
    await call("after_push", "chrome.evaluate", { expression: "6 * 7" });
    await call("click_after_push", "chrome.click", { selector: "#plain" });
    const text = "k".repeat(1500);
    await call("type_100000", "chrome.type", { selector: "#q", text: "abcdefghij", delay_ms: 100000 });
    await call("after_100000", "chrome.evaluate", { expression: "1 + 1" });
    await call("type_1e308", "chrome.type", { selector: "#q", text: "abcdefghij", delay_ms: 1e308 });
    await call("after_1e308", "chrome.evaluate", { expression: "2 + 2" });
    await call("type_50", "chrome.type", { selector: "#q", text, delay_ms: 50 });
    await call("after_50", "chrome.evaluate", { expression: "document.getElementById('q').value.length" });
    // Last: the page goes on raising its dialogs long after the click gave
    // up on it.
    await call("many_dialogs", "chrome.click", { selector: "#many-dialogs" });
    out.posts_received = posts.length;
    await client.close();
  },
  () => server.close(),
);
