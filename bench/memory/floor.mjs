// The floor of bench_worker_memory: a plain playwright-core script that
// makes the calls the bench gives it, one JSON line each on its standard
// input ({"method", "params"} with the worker's method names), and answers
// each with one line ({} or {"error"}). It keeps what such a script keeps:
// one page of one context, the console messages until they are read, the
// page's requests (the latest 500). The first line it writes is
// {"ready":true}, once the browser runs.
//
// Usage: node floor.mjs <playwright-core folder> <chromium>
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';

const [pwDir, chromiumPath] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const { chromium } = require(pwDir);
const browser = await chromium.launch({ headless: true, executablePath: chromiumPath });
const page = await (await browser.newContext()).newPage();
// A page that asks before it is left is left, as the worker's pages are.
page.on('dialog', d => d.type() === 'beforeunload' ? d.accept() : d.dismiss());
let consoleMessages = [];
const requests = [];
page.on('console', m => consoleMessages.push({ type: m.type(), text: m.text() }));
page.on('request', r => {
  requests.push({ method: r.method(), url: r.url() });
  if (requests.length > 500) requests.shift();
});

const calls = {
  navigate: p => page.goto(p.url),
  snapshot: () => page.locator('body').ariaSnapshot(),
  click: p => page.click(p.selector, { timeout: p.timeout_ms || 5000 }),
  type: p => page.fill(p.selector, p.text),
  hover: p => page.hover(p.selector),
  evaluate: p => page.evaluate(p.expression),
  console_messages: p => {
    const read = consoleMessages;
    if (p.clear_after_read) consoleMessages = [];
    return read;
  },
  network_requests: p => requests.slice(-(p.limit || 500)),
  wait_for: p => page.waitForSelector(p.selector),
  press_key: p => page.keyboard.press(p.key),
};

process.stdout.write(JSON.stringify({ ready: true }) + '\n');
const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  let answer = {};
  try {
    const { method, params } = JSON.parse(line);
    const call = calls[method];
    if (!call) throw new Error(`unknown method: ${method}`);
    await call(params || {});
  } catch (e) {
    answer = { error: String(e.message || e).split('\n')[0] };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
await browser.close();
