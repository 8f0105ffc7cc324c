// Drives `quorvalent-proxy --stdio` with the official MCP client: lists the
// tools, then navigates to a page this script serves on loopback, takes a
// snapshot, clicks a button by its reference and registers the page.
// Usage: node client.mjs <quorvalent-proxy> <data dir>
// Prints one JSON object with what it saw; exits 1 on any failure.
import http from "node:http";
import { report } from "./report.mjs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [proxy, dataDir] = process.argv.slice(2);

const page = `<!doctype html><html><head><title>Demo shop</title></head><body>
<h1>Demo shop</h1>
<button id="buy" onclick="document.getElementById('out').textContent='bought'">Buy now</button>
<p id="out">idle</p>
</body></html>`;

const server = http.createServer((req, res) => {
  res.writeHead(200, { "content-type": "text/html" });
  res.end(page);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const url = `http://127.0.0.1:${server.address().port}/`;

const text = (result) => (result.content || []).map((c) => c.text || "").join("");

const out = {};
const transport = new StdioClientTransport({
  command: proxy,
  args: ["--stdio", "--project-id", "demo", "--data-dir", dataDir],
  env: process.env,
  stderr: "inherit",
});
const client = new Client({ name: "quorvalent-e2e", version: "1.0.0" });
await report(
  out,
  async () => {
    await client.connect(transport);
    const tools = await client.listTools();
    out.tools = tools.tools.map((t) => t.name);

    const nav = await client.callTool({ name: "chrome.navigate", arguments: { url } });
    out.navigate = { isError: !!nav.isError, text: text(nav) };

    const snap = await client.callTool({ name: "chrome.snapshot", arguments: {} });
    out.snapshot = { isError: !!snap.isError, text: text(snap) };
    let outline = "";
    try {
      outline = JSON.parse(out.snapshot.text).snapshot || "";
    } catch {
      outline = out.snapshot.text;
    }
    const ref = /button "Buy now" \[ref=(e\d+)\]/.exec(outline);
    out.ref = ref ? ref[1] : "";

    const click = await client.callTool({ name: "chrome.click", arguments: { selector: out.ref } });
    out.click = { isError: !!click.isError, text: text(click) };

    const reg = await client.callTool({
      name: "scoutrix.register_page",
      arguments: { url, title: "Demo shop", ai_description: "the shop's landing page" },
    });
    out.register_page = { isError: !!reg.isError, text: text(reg) };
    out.url = url;
    await client.close();
  },
  () => server.close(),
);
