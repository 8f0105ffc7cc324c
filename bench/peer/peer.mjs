// bench/peer: the same browsing flow (navigate, snapshot, click, then type
// into a field by the reference the snapshot gave) on a small page and on
// pages of 2,000 rows (or the row counts --rows names), through three ways
// of driving one Chromium:
//   ours   quorvalent-proxy --stdio, over MCP
//   peer   the pinned driver's own MCP server (lib/entry/mcp.js), over MCP
//   floor  a plain playwright-core script: goto, ariaSnapshot, click, fill
// Rounds are interleaved (the order of the three rotates every round), and
// the medians and the ratios ours/peer and ours/floor are printed ("flow" is
// navigate, snapshot and click; "flow+type" adds the typing). A part that
// cannot run makes the program fail.
//
// Usage: node peer.mjs --proxy <quorvalent-proxy> --driver <driver folder>
//          [--chromium /usr/bin/chromium] [--rounds 15] [--rows 2000,10000,100000]
// The driver folder is the one holding node_modules/playwright-core
// (<build>/lib/quorvalent/driver).
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => (i % 2 === 0 ? [...acc, [a.replace(/^--/, ''), all[i + 1]]] : acc), []));
// Paths may be given relative to the working folder: the driver is loaded by
// require(), which reads a relative path as its own.
const proxyBin = args.proxy && resolve(args.proxy);
const driverDir = args.driver && resolve(args.driver);
const chromiumPath = args.chromium || process.env.QUORVALENT_CHROMIUM_PATH || '/usr/bin/chromium';
const rounds = Math.max(1, Number(args.rounds || 15));
const rowCounts = String(args.rows || '2000').split(',').map(Number);
if (rowCounts.some(n => !Number.isInteger(n) || n <= 0)) die('--rows takes row counts: 2000,10000');

function die(msg) {
  console.error(`bench_peer: ${msg}`);
  process.exit(1);
}
if (!proxyBin || !existsSync(proxyBin)) die('--proxy <quorvalent-proxy> is needed');
const pwDir = driverDir && join(driverDir, 'node_modules', 'playwright-core');
if (!pwDir || !existsSync(pwDir)) die('--driver <folder with node_modules/playwright-core> is needed');
const peerEntry = join(pwDir, 'lib', 'entry', 'mcp.js');
if (!existsSync(peerEntry)) die(`the pinned playwright-core ships no MCP server (${peerEntry})`);
if (!existsSync(chromiumPath)) die(`no Chromium at ${chromiumPath}`);

// Loopback pages: a few elements, and tables of the asked row counts.
const field = '<input id=q aria-label="Search">';
const small = '<!doctype html><title>small</title><h1>Shop</h1><p>One item.</p>' +
  '<button id=buy onclick="this.textContent=\'Bought\'">Buy</button>' + field;
function table(n) {
  let rows = '';
  for (let i = 0; i < n; ++i) rows += `<tr><td>Item ${i}</td><td>${(i * 37) % 1000}</td><td><a href="#r${i}">open</a></td></tr>`;
  return '<!doctype html><title>big</title><h1>Orders</h1>' +
    '<button id=buy onclick="this.textContent=\'Bought\'">Buy</button>' + field +
    `<table><thead><tr><th>Name</th><th>Price</th><th>Link</th></tr></thead><tbody>${rows}</tbody></table>`;
}
const bodies = { '/small': small };
for (const n of rowCounts) bodies[`/rows${n}`] = table(n);
const server = createServer((req, res) => {
  const body = bodies[req.url.split('?')[0]];
  if (body === undefined) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(body);
});
await new Promise(r => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

// A newline-delimited JSON-RPC client over a child's standard streams.
class Mcp {
  constructor(name, cmd, argv, env) {
    this.name = name;
    this.child = spawn(cmd, argv, { stdio: ['pipe', 'pipe', 'ignore'], env: { ...process.env, ...env } });
    this.buf = '';
    this.pending = new Map();
    this.nextId = 1;
    this.child.stdout.on('data', d => {
      this.buf += d;
      let nl;
      while ((nl = this.buf.indexOf('\n')) >= 0) {
        const line = this.buf.slice(0, nl);
        this.buf = this.buf.slice(nl + 1);
        let msg;
        try { msg = JSON.parse(line); } catch { continue; }
        const p = msg.id !== undefined && this.pending.get(msg.id);
        if (p) { this.pending.delete(msg.id); p(msg); }
      }
    });
    this.child.on('exit', code => {
      for (const p of this.pending.values()) p({ error: { message: `${name} exited (${code})` } });
      this.pending.clear();
    });
  }
  request(method, params) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${this.name}: no answer to ${method}`)), 60000);
      this.pending.set(id, msg => {
        clearTimeout(timer);
        if (msg.error) reject(new Error(`${this.name}: ${method}: ${msg.error.message}`));
        else resolve(msg.result);
      });
      this.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    });
  }
  async init() {
    await this.request('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
    this.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
  }
  async tool(name, a) {
    const r = await this.request('tools/call', { name, arguments: a });
    const text = (r.content || []).map(c => c.text || '').join('\n');
    if (r.isError) throw new Error(`${this.name}: ${name}: ${text.slice(0, 300)}`);
    return text;
  }
  // Ends the child's input and resolves once it has exited, killing it
  // when it takes more than 5 s.
  close() {
    const c = this.child;
    if (c.exitCode !== null || c.signalCode !== null) return Promise.resolve();
    return new Promise(resolve => {
      const killer = setTimeout(() => c.kill('SIGKILL'), 5000);
      c.once('exit', () => { clearTimeout(killer); resolve(); });
      c.stdin.end();
    });
  }
}

const now = () => process.hrtime.bigint();
const ms = (a, b) => Number(b - a) / 1e6;

// Each way runs one flow on a URL and returns its step times.
async function makeOurs() {
  const dataDir = mkdtempSync(join(tmpdir(), 'qv-bench-peer-'));
  const m = new Mcp('ours', proxyBin, ['--stdio', '--data-dir', dataDir],
    { QUORVALENT_CHROMIUM_PATH: chromiumPath });
  // The folder goes once the proxy has ended: it writes there until then.
  const close = async () => {
    await m.close();
    rmSync(dataDir, { recursive: true, force: true });
  };
  try {
    await m.init();
  } catch (e) {
    await close();
    throw e;
  }
  return {
    async flow(url) {
      const t0 = now();
      await m.tool('chrome.navigate', { url });
      const t1 = now();
      const snap = await m.tool('chrome.snapshot', {});
      const t2 = now();
      await m.tool('chrome.click', { selector: '#buy' });
      const t3 = now();
      if (!snap.includes('Buy')) throw new Error('ours: the snapshot lacks the button');
      const ref = /textbox \\?"Search\\?" \[ref=([^\]]+)\]/.exec(snap);
      if (!ref) throw new Error('ours: the snapshot lacks the field');
      await m.tool('chrome.type', { selector: `aria-ref=${ref[1]}`, text: 'hello' });
      const t4 = now();
      return { navigate: ms(t0, t1), snapshot: ms(t1, t2), click: ms(t2, t3), type: ms(t3, t4) };
    },
    close,
  };
}

async function makePeer() {
  const m = new Mcp('peer', process.execPath,
    [peerEntry, '--headless', '--isolated', '--browser', 'chromium', '--executable-path', chromiumPath], {});
  await m.init();
  return {
    async flow(url) {
      const t0 = now();
      await m.tool('browser_navigate', { url });
      const t1 = now();
      const snap = await m.tool('browser_snapshot', {});
      const t2 = now();
      const ref = /button "Buy[^"]*" \[ref=([^\]]+)\]/.exec(snap);
      if (!ref) throw new Error('peer: the snapshot lacks the button');
      await m.tool('browser_click', { element: 'Buy button', target: ref[1] });
      const t3 = now();
      const field = /textbox "Search" \[ref=([^\]]+)\]/.exec(snap);
      if (!field) throw new Error('peer: the snapshot lacks the field');
      await m.tool('browser_type', { element: 'Search field', target: field[1], text: 'hello' });
      const t4 = now();
      return { navigate: ms(t0, t1), snapshot: ms(t1, t2), click: ms(t2, t3), type: ms(t3, t4) };
    },
    close() { m.close(); },
  };
}

async function makeFloor() {
  const require = createRequire(import.meta.url);
  const { chromium } = require(pwDir);
  const browser = await chromium.launch({ headless: true, executablePath: chromiumPath });
  const page = await (await browser.newContext()).newPage();
  return {
    async flow(url) {
      const t0 = now();
      await page.goto(url);
      const t1 = now();
      const snap = await page.locator('body').ariaSnapshot();
      const t2 = now();
      await page.click('#buy');
      const t3 = now();
      if (!snap.includes('Buy')) throw new Error('floor: the snapshot lacks the button');
      await page.fill('#q', 'hello');
      const t4 = now();
      return { navigate: ms(t0, t1), snapshot: ms(t1, t2), click: ms(t2, t3), type: ms(t3, t4) };
    },
    close() { return browser.close(); },
  };
}

const median = v => { const s = [...v].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

// Every way that started is closed before the program ends, failed or not:
// die() exits at once, so it comes only after the closes.
const ways = {};
let failure = null;
try {
  ways.ours = await makeOurs();
  ways.peer = await makePeer();
  ways.floor = await makeFloor();
} catch (e) {
  failure = `cannot start: ${e.message}`;
}
const names = ['ours', 'peer', 'floor'];
const pages = { small: `${base}/small` };
for (const n of rowCounts) pages[`rows${n}`] = `${base}/rows${n}`;
// A document's first snapshot carries a fixed cost that a way may pay in
// its navigate step instead; the two together compare like with like.
const steps = ['navigate', 'snapshot', 'nav+snap', 'click', 'flow', 'type', 'flow+type'];
const times = {};
for (const p of Object.keys(pages)) for (const w of names) times[`${p}/${w}`] = Object.fromEntries(steps.map(s => [s, []]));

if (!failure) {
  try {
    // One untimed round each, so every browser has started and warmed up.
    for (const w of names) for (const p of Object.keys(pages)) await ways[w].flow(`${pages[p]}?warm`);
    for (let r = 0; r < rounds; ++r) {
      for (const p of Object.keys(pages)) {
        for (let k = 0; k < names.length; ++k) {
          const w = names[(r + k) % names.length];
          const t = await ways[w].flow(`${pages[p]}?r=${r}`);
          t['nav+snap'] = t.navigate + t.snapshot;
          t.flow = t['nav+snap'] + t.click;
          t['flow+type'] = t.flow + t.type;
          for (const s of steps) times[`${p}/${w}`][s].push(t[s]);
        }
      }
    }
  } catch (e) {
    failure = e.message;
  }
}
for (const w of Object.keys(ways)) await ways[w].close();
server.close();
if (failure) die(failure);

console.log(`median milliseconds over ${rounds} interleaved rounds`);
console.log(['page', 'step', ...names, 'ours/peer', 'ours/floor'].map(s => s.padStart(11)).join(''));
for (const p of Object.keys(pages)) {
  for (const s of steps) {
    const m = Object.fromEntries(names.map(w => [w, median(times[`${p}/${w}`][s])]));
    console.log([p, s, ...names.map(w => m[w].toFixed(1)), (m.ours / m.peer).toFixed(2),
      (m.ours / m.floor).toFixed(2)].map(x => String(x).padStart(11)).join(''));
  }
}
process.exit(0);
