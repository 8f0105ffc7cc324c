// The floor of the snapshot benchmark: the driver's own snapshot of a page,
// as a user's own playwright-core script takes it.
// Usage: node snapshot.js <playwright-core dir> <chromium>
// Prints "ready"; then for every line "<url>" on its input loads the page,
// lets it lay itself out, and prints one JSON object: the milliseconds of
// the snapshot ("snapshot"), of the same snapshot again ("again") and the
// text's length in bytes. "quit" (or the end of input) closes the browser.
const [, , pwDir, chromiumPath] = process.argv;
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
  const page = await (await browser.newContext()).newPage();
  const snapshot = () => page.locator('body').ariaSnapshot({ mode: 'ai', timeout: 300000 });
  process.stdout.write('ready\n');
  const rl = readline.createInterface({ input: process.stdin });
  for await (const line of rl) {
    const url = line.trim();
    if (!url || url === 'quit') break;
    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: 120000 });
    await page.evaluate(() => document.body.getBoundingClientRect().height);
    let a = now();
    const text = await snapshot();
    const r = { snapshot: ms(a, now()), bytes: Buffer.byteLength(text) };
    a = now();
    await snapshot();
    r.again = ms(a, now());
    process.stdout.write(JSON.stringify(r) + '\n');
  }
  await browser.close();
})().catch(e => { console.error(e); process.exit(1); });
