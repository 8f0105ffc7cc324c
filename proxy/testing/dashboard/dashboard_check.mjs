// Uses the dashboard of a running service as a person would, in headless
// Chromium, and checks what the pages render.
//
//   node dashboard_check.mjs <playwright-core dir> <dashboard url> <token> <session id> <shots dir>
//        <sign-in url> <profile dir> <axe-core/playwright dir>
//
// The person's browser keeps its profile in <profile dir> (its history
// stays there for the caller to read) and is signed in by <sign-in url>,
// the one-time address the `webui` command opened. Every page is then
// checked for accessibility (axe-core) and sideways scrolling at a desktop
// and a phone width, in the light and the dark scheme.
//
// The program driving the service reads this script's standard output:
// "CHECKED <page>" reports a page of the sweep done, "FAIL <what>" a fault;
// "WAIT <what>" asks it to do something (run tool calls, restart the
// service) and to answer "GO" on standard input when done. The last line is
// "RESULT " and a JSON object {"failures": [...]}; an empty list is a pass.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

const [pwDir, base, token, sessionId, shotsDir, signinUrl, profileDir, axeDir, ...elsewhere] =
  process.argv.slice(2);
const require = createRequire(import.meta.url);
const { chromium } = require(pwDir);
const { AxeBuilder } = require(axeDir);

const failures = [];
const fail = (what) => { failures.push(what); console.log("FAIL " + what); };
const check = (ok, what) => { if (!ok) fail(what); };

const lines = readline.createInterface({ input: process.stdin });
const pending = [];
lines.on("line", (l) => { const w = pending.shift(); if (w) w(l); });
async function ask(what) {
  const answer = new Promise((resolve) => pending.push(resolve));
  console.log("WAIT " + what);
  const got = await answer;
  if (got !== "GO") throw new Error(`driver answered ${got} to ${what}`);
}

// The pages' addresses carry no token: the browser is signed in by its
// cookie.
const q = (p) => `${base}${p}`;
// The person's browser is signed in under the name the sign-in address
// gives the dashboard, and stays on it.
const home = new URL(signinUrl).origin;
const own = (p) => `${home}${p}`;
const sid = encodeURIComponent(sessionId);

// Console errors and failed page loads, with the page they came from. The
// restart window is exempt: the live page's feed fails while the service is
// down, as it should.
let phase = "start";
const consoleErrors = [];
function watch(page) {
  page.on("console", (m) => {
    if (m.type() === "error" && phase !== "restart") consoleErrors.push(`${page.url()}: ${m.text()}`);
  });
  page.on("pageerror", (e) => consoleErrors.push(`${page.url()}: ${e.message}`));
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(shotsDir, name + ".png"), fullPage: true });
}

// Cards whose content is wider than the card (something sticks out or
// scrolls sideways), and a page wider than the window.
async function overflow(page) {
  return page.evaluate(() => {
    const bad = [];
    for (const el of document.querySelectorAll(".card, ul.safety, dd")) {
      if (el.scrollWidth > el.clientWidth + 1) {
        bad.push(`${el.tagName.toLowerCase()}.${el.className || el.id}: ${el.scrollWidth} > ${el.clientWidth}`);
      }
    }
    if (document.documentElement.scrollWidth > window.innerWidth + 1) bad.push("page scrolls sideways");
    return bad;
  });
}

async function visible(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) return false;
    const st = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    return st.display !== "none" && st.visibility !== "hidden" && r.width > 0 && r.height > 0;
  }, selector);
}

const text = (page, sel) => page.locator(sel).first().innerText();

async function waitText(page, sel, pred, what, timeout = 20000) {
  try {
    await page.waitForFunction(
      ([s, src]) => {
        const el = document.querySelector(s);
        return !!el && new Function("t", "return " + src)(el.textContent);
      },
      [sel, pred], { timeout });
  } catch (e) {
    fail(`${what}: ${sel} is ${JSON.stringify(await text(page, sel).catch(() => null))}`);
  }
}

const launchArgs = ["--no-sandbox", "--disable-gpu", "--disable-background-networking"];
const executablePath = process.env.QUORVALENT_CHROMIUM_PATH || "/usr/bin/chromium";

async function main() {
  fs.mkdirSync(shotsDir, { recursive: true });
  // The person's own browser: a profile on disk, signed in the way the
  // `webui` command signs it in.
  const person = await chromium.launchPersistentContext(profileDir, {
    executablePath, args: launchArgs, viewport: { width: 1280, height: 800 }, colorScheme: "light",
  });
  try {
    const page = person.pages()[0] || await person.newPage();
    watch(page);
    const sent = [];
    person.on("request", (r) => sent.push(r.url()));
    await signIn(page);
    await run(page);
    await keyboard(page);
    // Other servers of this machine the person visits next: the driver
    // looks at what they were sent.
    // (In a tab of their own: their missing icons are none of the
    // dashboard's console errors.)
    const tab = await person.newPage();
    for (const u of elsewhere) {
      const r = await tab.goto(u);
      check(r && r.status() === 200, `${u}: status ${r && r.status()}`);
    }
    await tab.close();
    for (const u of sent) check(!u.includes(token), `the browser sent the token in ${u}`);
  } finally {
    await person.close();
  }
  const browser = await chromium.launch({ executablePath, args: launchArgs });
  try {
    for (const scheme of ["light", "dark"]) {
      for (const width of [1280, 390]) await sweep(browser, scheme, width);
    }
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
    await signedIn(context);
    const page = await context.newPage();
    await page.goto(q("/settings"));
    const bg = await page.evaluate(() => getComputedStyle(document.querySelector("select")).backgroundColor);
    check(bg !== "rgb(255, 255, 255)", `dark mode: the level choice is white (${bg})`);
    await shot(page, "settings-dark");
    await context.close();
  } finally {
    await browser.close();
  }
  for (const e of consoleErrors) fail("console: " + e);
}

// The one-time address signs the browser in and lands on the dashboard by
// an address without the code; the cookie it leaves is out of the pages'
// reach; the address works once only.
async function signIn(page) {
  check(!signinUrl.includes(token), "the sign-in address holds the token");
  await page.goto(signinUrl);
  // The sign-in page moves on to the dashboard by itself.
  // Its address holds the page key that goes with the cookie, which the
  // page keeps in its origin's storage.
  const landed = /^\/\?k=[0-9a-f]{64}$/;
  await page.waitForURL((u) => u.origin === home && landed.test(u.pathname + u.search),
                        { timeout: 10000 }).catch(() => {});
  const at = new URL(page.url());
  check(at.origin === home && landed.test(at.pathname + at.search),
        `after sign-in the browser is at ${page.url()}`);
  check((await page.evaluate(() => localStorage.getItem("quorvalent_key_" + location.port))) ===
            at.searchParams.get("k"), "the page key is not kept in the origin's storage");
  check((await page.title()) === "Quorvalent Proxy — Dashboard", `after sign-in: ${await page.title()}`);
  const cookieName = "quorvalent_session_" + new URL(base).port;
  check(!(await page.evaluate(() => document.cookie)).includes("quorvalent_"),
        "the sign-in cookie is readable by the page");
  const cookies = await page.context().cookies(home);
  const c = cookies.find((k) => k.name === cookieName);
  check(c && c.domain === new URL(home).hostname, `the sign-in cookie's host: ${JSON.stringify(c)}`);
  check(c && c.httpOnly && c.sameSite === "Strict" && c.path === "/" && !c.value.includes(token),
        `sign-in cookie: ${JSON.stringify(c)}`);
  // Asked again by the browser itself, which alone resolves the name.
  const tab = await page.context().newPage();
  const again = await tab.goto(signinUrl);
  check(again && again.status() === 401, `the spent sign-in address answers ${again && again.status()}`);
  await tab.close();
}

// A context that holds the cookie the sign-in gives.
async function signedIn(context) {
  await context.addCookies([{ name: "quorvalent_token", value: token, url: base, httpOnly: true, sameSite: "Strict" }]);
}

// Every page of the dashboard at one width in one scheme: no serious or
// critical accessibility violation, and nothing wider than the window.
async function sweep(browser, scheme, width) {
  const context = await browser.newContext({ viewport: { width, height: 844 }, colorScheme: scheme });
  await signedIn(context);
  const page = await context.newPage();
  watch(page);
  const pages = ["/", "/sessions", "/settings", `/session/${sid}`, `/session/${sid}/observations`,
                 `/session/${sid}/click-path`, "/static/"];
  for (const p of pages) {
    const where = `${p} at ${width}px, ${scheme}`;
    const r = await page.goto(q(p));
    if (!r || r.status() !== 200) { fail(`${where}: status ${r && r.status()}`); continue; }
    const found = await new AxeBuilder({ page }).analyze();
    for (const v of found.violations) {
      if (v.impact !== "serious" && v.impact !== "critical") continue;
      const nodes = v.nodes.slice(0, 3).map((n) => n.target.join(" ") + (n.failureSummary ? ` (${n.failureSummary.replace(/\s+/g, " ")})` : ""));
      fail(`${where}: ${v.impact} ${v.id}: ${nodes.join("; ")}`);
    }
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(wide <= 0, `${where}: the page scrolls sideways by ${wide}px`);
    if (width === 390) await shot(page, `phone-${scheme}${p.replace(/[^a-z0-9]+/gi, "-")}`);
    // A line per page, so the driver sees the sweep is alive while axe-core
    // works through a page.
    console.log("CHECKED " + where);
  }
  await context.close();
}

// The keyboard alone reaches the navigation and follows a link, as before.
async function keyboard(page) {
  await page.goto(own("/"));
  let reached = false;
  for (let i = 0; i < 10 && !reached; ++i) {
    await page.keyboard.press("Tab");
    reached = await page.evaluate(() => document.activeElement && document.activeElement.textContent === "History");
  }
  check(reached, "Tab never reaches the History link");
  if (!reached) return;
  await Promise.all([page.waitForNavigation(), page.keyboard.press("Enter")]);
  check(new URL(page.url()).pathname === "/sessions", `Enter on History went to ${page.url()}`);
}

async function run(page) {
  // The dashboard: the service is up on a development bearer, and the
  // running session is one click away.
  await page.goto(own("/"));
  check((await text(page, ".pill")).trim() === "Online (development bearer)",
        `pill reads ${JSON.stringify(await text(page, ".pill"))}`);
  check(/Connected\s*yes/.test(await text(page, "main")), "tunnel card does not say connected");
  check((await overflow(page)).length === 0, "dashboard overflows: " + (await overflow(page)).join("; "));
  await shot(page, "dashboard");

  // Every link of every page answers with a page, never an error.
  const seen = new Set();
  for (const start of ["/", "/sessions", "/settings", `/session/${sid}`]) {
    await page.goto(own(start));
    const hrefs = await page.evaluate(() =>
      [...document.querySelectorAll("a[href]")].map((a) => a.href).filter((h) => h.startsWith(location.origin)));
    for (const h of hrefs) {
      if (seen.has(h)) continue;
      seen.add(h);
      // Fetched by the page: the dashboard's name resolves in the browser.
      const status = await page.evaluate(async (u) => (await fetch(u)).status, h);
      check(status === 200, `link ${h} answers ${status}`);
    }
  }

  // Settings: the page's own form saves.
  await page.goto(own("/settings"));
  await page.selectOption("select[name=log_level]", "debug");
  await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
  check(await visible(page, ".saved"), `after Save: ${(await text(page, "main")).slice(0, 200)}`);
  check((await text(page, ".saved").catch(() => "")).startsWith("Saved."), "no \"Saved.\" notice");
  // Each check box sits on the line of its label.
  const boxes = await page.evaluate(() => [...document.querySelectorAll("label.check")].map((l) => {
    const box = l.querySelector("input").getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(l);
    const words = [...range.getClientRects()].find((r) => r.left > box.right);
    return words ? Math.abs((words.top + words.bottom) / 2 - (box.top + box.bottom) / 2) : 999;
  }));
  check(boxes.length === 2 && boxes.every((d) => d < 8), `check boxes off their labels: ${boxes}`);
  await shot(page, "settings");

  // The live page while calls run.
  await page.goto(own(`/session/${sid}`));
  check(await visible(page, "#shot-placeholder"), "no placeholder before the first screenshot");
  await ask("calls");
  await page.waitForFunction(() => document.querySelector("#shot").naturalWidth > 0, null, { timeout: 20000 })
    .catch(() => fail("the screenshot never loaded"));
  check(await visible(page, "#shot"), "the screenshot is not shown");
  check(!(await visible(page, "#shot-placeholder")), "the placeholder stays under the screenshot");
  await waitText(page, "#f-step", "t !== '—' && Number(t) > 0", "step");
  await waitText(page, "#f-element", "t === 'Send message'", "element");
  await waitText(page, "#f-action", "t === 'click'", "action");
  await waitText(page, "#f-page", "t.includes('/form')", "page");
  await waitText(page, "#safety li", "/WARNED/.test(t) && /127\\.0\\.0\\.2/.test(t) && /\\d\\d:\\d\\d:\\d\\d/.test(t)",
                 "safety event");
  const o = await overflow(page);
  check(o.length === 0, "live page overflows: " + o.join("; "));
  // Last action and the safety list fit the first screen beside the shot.
  for (const sel of ["#f-step", "#safety"]) {
    const top = await page.evaluate((s) => document.querySelector(s).getBoundingClientRect().top, sel);
    check(top < 800, `${sel} is below the fold (${top}px)`);
  }
  await shot(page, "live");

  // The service restarts; the page finds the feed again by itself.
  phase = "restart";
  await ask("restart");
  phase = "after-restart";
  await waitText(page, "#f-action", "t === 'after-restart'", "live page after the restart", 30000);
  await shot(page, "live-after-restart");

  // History → live → observations → click path, by the links.
  await page.goto(own("/sessions"));
  const row = page.locator("table.history tbody tr", { hasText: sessionId }).first();
  const cells = await row.locator("td").allInnerTexts();
  check(cells[5] === "1", `history shows ${cells[5]} bugs`);
  check((await overflow(page)).length === 0, "history overflows");
  await shot(page, "history");
  await Promise.all([page.waitForNavigation(), row.locator("a", { hasText: "local" }).click()]);
  check(new URL(page.url()).pathname === `/session/${sid}`, "local link went to " + page.url());
  await Promise.all([page.waitForNavigation(), page.click("text=Interactions observed")]);
  check(await page.locator("table.history tbody tr").count() >= 2, "no observations listed");
  const tool = await text(page, "table.history tbody tr td:nth-child(2)");
  check(/^chrome\.[a-z_]+$/.test(tool.trim()), `tool name broken across lines: ${JSON.stringify(tool)}`);
  const toolLines = await page.evaluate(() => {
    const c = document.querySelector("table.history tbody tr td:nth-child(2) code");
    return c.getClientRects().length;
  });
  check(toolLines === 1, `tool name on ${toolLines} lines`);
  await shot(page, "observations");
  await Promise.all([page.waitForNavigation(), page.click("text=Click path")]);
  check(await page.locator("table.history tbody tr").count() >= 1, "no actions on the click path");
  await shot(page, "click-path");
}

main()
  .catch((e) => fail("script: " + (e && e.stack || e)))
  .finally(() => {
    console.log("RESULT " + JSON.stringify({ failures }));
    lines.close();
  });
