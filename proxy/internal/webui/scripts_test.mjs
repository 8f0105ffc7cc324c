// Runs the dashboard's page scripts against a small stand-in for the
// browser (elements, WebSocket, timers) and checks what they do to the page.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import test from "node:test";

const dir = path.join(path.dirname(new URL(import.meta.url).pathname), "static");
const source = (name) => fs.readFileSync(path.join(dir, name), "utf8");

class El {
  constructor(tag, id) {
    this.tagName = tag; this.id = id; this.children = []; this.attrs = {}; this.listeners = {};
    this.text = ""; this.hidden = false; this.className = ""; this.style = {}; this.parent = null;
  }
  // As in the DOM: setting the text replaces the children.
  get textContent() { return this.children.length ? this.children.map((c) => c.textContent).join("") : this.text; }
  set textContent(v) { this.text = String(v); this.children = []; }
  get firstChild() { return this.children[0] || null; }
  get lastChild() { return this.children[this.children.length - 1] || null; }
  appendChild(c) { c.parent = this; this.children.push(c); return c; }
  insertBefore(c, ref) {
    c.parent = this;
    const i = ref ? this.children.indexOf(ref) : -1;
    if (i < 0) this.children.push(c); else this.children.splice(i, 0, c);
    return c;
  }
  removeChild(c) { this.children.splice(this.children.indexOf(c), 1); c.parent = null; return c; }
  remove() { if (this.parent) this.parent.removeChild(this); }
  querySelector(sel) {
    if (sel === ".empty") return this.children.find((c) => c.className === "empty") || null;
    return null;
  }
  setAttribute(k, v) { this.attrs[k] = String(v); }
  getAttribute(k) { return this.attrs[k] ?? null; }
  removeAttribute(k) { delete this.attrs[k]; if (k === "src") this.src = undefined; }
  addEventListener(ev, fn) { this.listeners[ev] = fn; }
  fire(ev) { this.listeners[ev](); }
}

// The live page's elements (none for the idle page).
function livePage(withFields = true) {
  const els = {};
  if (withFields) {
    for (const id of ["f-step", "f-action", "f-element", "f-expected", "f-actual", "f-bug", "f-frame", "f-page"]) {
      els[id] = new El("dd", id);
      els[id].textContent = "—";
    }
    els.shot = new El("img", "shot");
    els.shot.hidden = true;
    els["shot-placeholder"] = new El("div", "shot-placeholder");
    els.safety = new El("ul", "safety");
    const empty = new El("li");
    empty.className = "empty";
    empty.textContent = "No safety events yet.";
    els.safety.appendChild(empty);
    els.conn = new El("span", "conn");
    els["conn-reload"] = new El("button", "conn-reload");
    els["conn-reload"].hidden = true;
    els.live = new El("div", "live");
    els.live.className = "live";
  }
  return els;
}

function runSession({ els, token = "t&k", session = "a/b", protocol = "http:" }) {
  const sockets = [];
  const timers = [];
  const reloads = { count: 0 };
  class FakeWS {
    constructor(url) { this.url = url; sockets.push(this); }
    close() { if (this.onclose) this.onclose(); }
  }
  const document = {
    getElementById: (id) => els[id] || null,
    createElement: (tag) => new El(tag),
    createTextNode: (text) => { const n = new El("#text"); n.text = String(text); return n; },
  };
  const ctx = {
    window: { __QV_TOKEN__: token, __QV_SESSION__: session },
    document, WebSocket: FakeWS,
    location: { protocol, host: "127.0.0.1:9100", href: `${protocol}//127.0.0.1:9100/session/x`,
                reload: () => { reloads.count++; } },
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
    JSON, Math, String, encodeURIComponent, URL,
  };
  vm.runInNewContext(source("session.js"), ctx);
  const send = (msg) => sockets.at(-1).onmessage({ data: typeof msg === "string" ? msg : JSON.stringify(msg) });
  return { sockets, timers, send, reloads };
}

test("connects to the session's feed, with the token only when the page was given one", () => {
  const { sockets } = runSession({ els: livePage() });
  assert.equal(sockets.length, 1);
  assert.equal(sockets[0].url, "ws://127.0.0.1:9100/ws/session/a%2Fb?t=t%26k");
  const secure = runSession({ els: livePage(), protocol: "https:" });
  assert.ok(secure.sockets[0].url.startsWith("wss://"));
  // A page signed in by its cookie: no token anywhere in its addresses.
  const els = livePage();
  const cookie = runSession({ els, token: "" });
  assert.equal(cookie.sockets[0].url, "ws://127.0.0.1:9100/ws/session/a%2Fb");
  cookie.send({ type: "screenshot", url: "/shot/a/3" });
  assert.equal(els.shot.src, "/shot/a/3");
});

test("reconnects after 1, 2, 4, 5, 5 seconds and starts over after an open", () => {
  const { sockets, timers } = runSession({ els: livePage() });
  const delays = [];
  for (let i = 0; i < 5; i++) {
    sockets.at(-1).onclose();
    const t = timers.shift();
    delays.push(t.ms);
    t.fn();
  }
  assert.deepEqual(delays, [1000, 2000, 4000, 5000, 5000]);
  sockets.at(-1).onopen();
  sockets.at(-1).onerror();  // an error closes, which reconnects the same way
  assert.equal(timers.shift().ms, 1000);
});

test("the page says how its feed stands and offers a reload whenever it may be out of date", () => {
  const els = livePage();
  const { sockets, timers, send, reloads } = runSession({ els });
  const shown = () => ({ state: els.conn.getAttribute("data-state"), text: els.conn.textContent,
                         reload: !els["conn-reload"].hidden, stale: els.live.className === "live stale" });
  const rows = [
    ["open", () => sockets.at(-1).onopen(), "live", /^Live$/, false],
    ["missed", () => send({ type: "missed", session_id: "a/b", missed: 7 }), "behind",
     /missed 7 updates: reload/, true],
    ["lost", () => sockets.at(-1).onclose({ code: 1006 }), "down", /lost.*Reconnecting/, true],
    ["open again", () => { timers.shift().fn(); sockets.at(-1).onopen(); }, "live", /^Live$/, false],
    ["restart", () => sockets.at(-1).onclose({ code: 1001 }), "down", /stopped or restarted/, true],
    // Whatever the new service sends, the old state was never replaced
    // in full: the page keeps saying so.
    ["after the restart", () => { timers.shift().fn(); sockets.at(-1).onopen(); }, "behind",
     /after the service restarted.*reload/, true],
  ];
  for (const [name, step, state, text, stale] of rows) {
    step();
    const s = shown();
    assert.equal(s.state, state, name);
    assert.match(s.text, text, name);
    assert.equal(s.reload, stale, name);
    assert.equal(s.stale, stale, name);
  }
  els["conn-reload"].fire("click");
  assert.equal(reloads.count, 1);
});

test("action frames fill the fields; the short snapshot form shows dashes and no", () => {
  const els = livePage();
  const { send } = runSession({ els });
  send({ type: "action", step: 3, action_type: "click", element_label: "Sign in", expected: "e",
         actual: "a", bug_detected: true, screenshot_after_url: "https://cdn.test/x.png" });
  assert.equal(els["f-step"].textContent, "3");
  assert.equal(els["f-element"].textContent, "Sign in");
  assert.equal(els["f-bug"].textContent, "yes");
  const link = els["f-frame"].children[0];
  assert.equal(link.href, "https://cdn.test/x.png");
  assert.equal(link.target, "_blank");
  assert.match(link.rel, /noreferrer/);
  assert.equal(els.shot.src, undefined, "the associated frame never feeds the image panel");
  send({ type: "action", session_id: "a/b", step: 4, action_type: "type", screenshot_after_url: "" });
  assert.equal(els["f-action"].textContent, "type");
  for (const id of ["f-element", "f-expected", "f-actual", "f-frame"]) assert.equal(els[id].textContent, "—", id);
  assert.equal(els["f-bug"].textContent, "no");
  // A page frame shows where the browser is, and leaves the last action be.
  send({ type: "page", url: "https://app.test/next" });
  assert.equal(els["f-page"].textContent, "https://app.test/next");
  assert.equal(els["f-action"].textContent, "type");
});

test("the associated frame links only web addresses", () => {
  const els = livePage();
  const { send } = runSession({ els });
  for (const [url, linked] of [["/shot/s/3", true], ["http://cdn.test/a.png", true],
                               ["javascript:alert(1)", false], [" JavaScript:alert(1)", false],
                               ["java\tscript:alert(1)", false], ["data:text/html,x", false]]) {
    send({ type: "action", step: 1, action_type: "click", screenshot_after_url: url });
    const frame = els["f-frame"];
    if (linked) {
      assert.equal(frame.children.length, 1, url);
      assert.equal(frame.children[0].href, url);
    } else {
      assert.equal(frame.children.length, 0, url);
      assert.equal(frame.textContent, url);
    }
  }
});

test("screenshot frames load the image with the token; a failed load restores the placeholder", () => {
  const els = livePage();
  const { send } = runSession({ els, token: "tok" });
  send({ type: "screenshot", url: "/shot/a/1" });
  assert.equal(els.shot.src, "/shot/a/1?t=tok");
  send({ type: "screenshot", url: "/shot/a/2?v=1" });
  assert.equal(els.shot.src, "/shot/a/2?v=1&t=tok");
  els.shot.fire("load");
  assert.equal(els.shot.hidden, false);
  assert.equal(els["shot-placeholder"].hidden, true);
  els.shot.fire("error");
  assert.equal(els.shot.hidden, true);
  assert.equal(els["shot-placeholder"].hidden, false);
});

test("safety events go on top, labelled by kind, at most 50", () => {
  const els = livePage();
  const { send } = runSession({ els });
  send({ type: "nav_scope", tool: "chrome.navigate", url: "ftp://x", reason: "scheme", blocked: true });
  const list = els.safety.children;
  assert.equal(list.length, 1, "the empty line is gone");
  assert.equal(list[0].textContent, "BLOCKED — chrome.navigate → ftp://x (disallowed scheme)");
  assert.equal(list[0].className, "blocked");
  // The label names the host that was visited, not the one allowed.
  send({ type: "nav_scope", tool: "chrome.click", url: "https://b.test:8443/x", reason: "host", target_host: "app.test", blocked: false });
  assert.equal(list[0].textContent, "WARNED — chrome.click → https://b.test:8443/x (host \"b.test:8443\")");
  assert.equal(list[0].className, "warned");
  send({ type: "guardrail", tool: "chrome.click", url: "https://app.test/delete", pattern: "/delete", blocked: true });
  assert.equal(list[0].textContent, "BLOCKED — chrome.click → https://app.test/delete (sensitive area \"/delete\")");
  for (let i = 0; i < 47; i++) send({ type: "guardrail", tool: "t", url: `u${i}`, pattern: "p", blocked: false });
  assert.equal(list.length, 50);
  assert.match(list.at(-1).textContent, /ftp:\/\/x/);
  send({ type: "guardrail", tool: "t", url: "u-last", pattern: "p", blocked: false });
  assert.equal(list.length, 50);
  assert.doesNotMatch(list.at(-1).textContent, /ftp:\/\/x/, "the 51st event pushes the oldest off");
});

test("safety events are ordered by their own times, and a frame seen twice is kept once", () => {
  const els = livePage();
  const { send } = runSession({ els });
  const guard = { type: "guardrail", seq: 2, tool: "chrome.click", url: "https://app.test/delete", pattern: "/delete", blocked: true, ts: "2026-03-04T05:06:09Z" };
  const nav = { type: "nav_scope", seq: 1, tool: "chrome.navigate", url: "https://b.test/", reason: "host", blocked: false, ts: "2026-03-04T05:06:07Z" };
  const later = { type: "nav_scope", seq: 3, tool: "chrome.navigate", url: "https://c.test/", reason: "host", blocked: true, ts: "2026-03-04T05:06:09Z" };
  // A snapshot sends the guardrail decision after the older scope decision;
  // the next tick sends the guardrail frame again.
  send(guard);
  send(nav);
  send(guard);
  send(later);
  const urls = els.safety.children.map((c) => c.textContent.match(/→ (\S+)/)[1]);
  assert.deepEqual(urls, ["https://c.test/", "https://app.test/delete", "https://b.test/"]);
});

test("times are local with their zone written out, and UTC in the datetime attribute", () => {
  const saved = process.env.TZ;
  const cases = [
    { tz: "UTC", want: "2026-03-04 05:06:07 UTC" },
    { tz: "Asia/Kolkata", want: "2026-03-04 10:36:07 UTC+05:30" },
    { tz: "America/New_York", want: "2026-03-04 00:06:07 UTC-05:00" },
  ];
  try {
    for (const c of cases) {
      process.env.TZ = c.tz;
      const els = livePage();
      const { send } = runSession({ els });
      send({ type: "guardrail", tool: "chrome.click", url: "u", pattern: "p", blocked: true, ts: "2026-03-04T05:06:07Z" });
      const time = els.safety.children[0].children[0];
      assert.equal(time.tagName, "time", c.tz);
      assert.equal(time.textContent, c.want, c.tz);
      assert.equal(time.dateTime, "2026-03-04T05:06:07Z", c.tz);
    }
  } finally {
    if (saved === undefined) delete process.env.TZ; else process.env.TZ = saved;
  }
  const els = livePage();
  const { send } = runSession({ els });
  send({ type: "guardrail", tool: "t", url: "u", pattern: "p", blocked: false, ts: "not a time" });
  assert.equal(els.safety.children[0].textContent, "WARNED — t → u (sensitive area \"p\")");
});

test("unparseable and unknown messages are ignored, and the idle page runs too", () => {
  const els = livePage();
  const { send } = runSession({ els });
  send("{not json");
  send({ type: "mystery", step: 9 });
  assert.equal(els["f-step"].textContent, "—");
  const idle = runSession({ els: livePage(false) });
  assert.equal(idle.sockets.length, 1);
  for (const m of [{ type: "action", step: 1 }, { type: "screenshot", url: "/shot/x/1" },
                   { type: "page", url: "u" }, { type: "guardrail", blocked: true }]) {
    idle.send(m);
  }
});

// ---- Click-path overlay --------------------------------------------------------

function runClickPath(blocks) {
  const containers = {};
  const scripts = blocks.map(({ id, json, container = true }) => {
    const s = new El("script");
    s.setAttribute("data-action-id", id);
    s.textContent = json;
    if (container) containers[id] = new El("div");
    return s;
  });
  const document = {
    readyState: "complete",
    querySelectorAll: () => scripts,
    querySelector: (sel) => containers[sel.match(/data-action-id="([^"]*)"/)[1]] || null,
    createElementNS: (ns, tag) => new El(tag),
  };
  vm.runInNewContext(source("session_click_path.js"), { document, JSON, Math, Object, Array, String, isFinite });
  return containers;
}

test("click-path overlay draws the outline and the click point in page coordinates", () => {
  const c = runClickPath([
    { id: "1", json: JSON.stringify({ click_x: 10, click_y: 20, box: { x: 1, y: 2, width: 3, height: 4 }, viewport_width: 1800, viewport_height: 900 }) },
    { id: "2", json: JSON.stringify({ box: { x: 1, y: 2, width: 3, height: 4 }, viewport_width: 400, viewport_height: 300 }) },
    { id: "3", json: JSON.stringify({ click_x: 1, click_y: 1, viewport_width: 0, viewport_height: 0 }) },
    { id: "4", json: "{broken" },
    { id: "5", json: "{}", container: false },
  ]);
  const svg = c["1"].children[0];
  assert.equal(svg.attrs.viewBox, "0 0 1800 900");
  assert.equal(svg.attrs.preserveAspectRatio, "xMidYMid meet");
  assert.equal(svg.attrs["aria-hidden"], "true");
  assert.equal(svg.style.pointerEvents, "none");
  const [rect, ring, dot] = svg.children;
  assert.equal(rect.tagName, "rect");
  assert.equal(rect.attrs["stroke-width"], "4.5");  // 1800 / 400
  assert.equal(rect.attrs["stroke-dasharray"], "6 4");
  assert.equal(rect.attrs.fill, "none");
  assert.equal(ring.attrs.r, "20");  // 1800 / 90
  assert.equal(ring.attrs["stroke-opacity"], "0.7");
  assert.equal(dot.attrs.r, String(1800 / 220));
  assert.equal(dot.attrs.fill, "#ff3b3b");
  const boxOnly = c["2"].children[0].children;
  assert.equal(boxOnly.length, 1, "a box without a click point draws only the rectangle");
  assert.equal(boxOnly[0].attrs["stroke-width"], "2");
  assert.equal(c["3"].children.length, 0, "a 0 × 0 viewport draws nothing");
  assert.equal(c["4"].children.length, 0, "broken geometry draws nothing");
});
