// The same flow as the worker benchmark, straight on playwright-core: the
// driver work each worker method does, without the worker around it.
// Usage: node plain.js <playwright-core dir> <chromium> <url>
// Launches, navigates once and prints "cold"; then, for every line "round"
// on its input, runs navigate, snapshot, click, type, snapshot and prints
// the milliseconds of each as one JSON object; "quit" (or the end of input)
// closes the browser.
const [, , pwDir, chromiumPath, url] = process.argv;
const { chromium } = require(pwDir);
const readline = require('readline');
const now = () => process.hrtime.bigint();
const ms = (a, b) => Number(b - a) / 1e6;

(async () => {
  const browser = await chromium.launch({
    headless: true,
    executablePath: chromiumPath,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--no-first-run', '--disable-default-apps'],
  });
  const context = await browser.newContext();
  const page = await context.newPage();
  // What the worker sets up on its page: its listeners.
  page.on('console', () => {});
  page.on('pageerror', () => {});
  page.on('request', r => { r.method(); r.url(); r.resourceType(); });
  page.on('response', r => { r.status(); r.headers(); });
  page.on('requestfailed', r => r.failure());
  page.on('dialog', d => d.dismiss().catch(() => {}));
  page.on('popup', () => {});

  const navigate = async () => {
    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: 25000 });
    await page.title();
  };
  const snapshot = async () => {
    await page.locator('body').ariaSnapshot({ mode: 'ai', timeout: 20000 });
    await page.locator('input[type=password]').count();
    page.viewportSize();
  };
  const click = async () => {
    page.url();
    await page.locator('#go').click({ timeout: 5000 });
    await page.locator('#go').boundingBox({ timeout: 500 });
    page.url();
    // The worker's click then looks for a new tab for about 120 ms; the
    // page sits idle as long here, so the next step starts from the same
    // state (the figure leaves the wait out on both sides).
    await new Promise(r => setTimeout(r, 120));
  };
  const type = async () => {
    page.url();
    await page.locator('#name').fill('hello world', { timeout: 5000 });
    await page.locator('#name').boundingBox({ timeout: 500 });
    page.url();
  };
  const timed = async fn => { const a = now(); await fn(); return ms(a, now()); };

  await navigate();
  process.stdout.write('cold\n');
  const rl = readline.createInterface({ input: process.stdin });
  for await (const line of rl) {
    if (line.trim() !== 'round') break;
    const r = {};
    r.navigate = await timed(navigate);
    r.snapshot = [await timed(snapshot)];
    r.click = await timed(click);
    r.type = await timed(type);
    r.snapshot.push(await timed(snapshot));
    process.stdout.write(JSON.stringify(r) + '\n');
  }
  await browser.close();
})().catch(e => { console.error(e); process.exit(1); });
