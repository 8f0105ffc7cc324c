// The same flow as the worker benchmark, as a user's own playwright-core
// script would drive it: no listeners, no route, no box, no new-tab look, so
// that every choice of the worker's own shows as its cost.
// Usage: node plain.js <playwright-core dir> <chromium> <url>
// Launches, navigates once and prints "cold"; then, for every line "round"
// on its input, runs navigate (goto and title), snapshot, click, type,
// snapshot and prints the milliseconds of each as one JSON object, with the
// box of the clicked element measured on its own after the click (what the
// worker's click answers beside the click itself); "typedelay <ms> <text>"
// types the text into #code with that delay and prints its milliseconds;
// "quit" (or the end of input) closes the browser.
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

  const navigate = async () => {
    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: 25000 });
    await page.title();
  };
  const snapshot = () => page.locator('body').ariaSnapshot({ mode: 'ai', timeout: 20000 });
  const click = () => page.locator('#go').click({ timeout: 5000 });
  const box = () => page.locator('#go').boundingBox({ timeout: 500 });
  const type = () => page.locator('#name').fill('hello world', { timeout: 5000 });
  const timed = async fn => { const a = now(); await fn(); return ms(a, now()); };

  await navigate();
  process.stdout.write('cold\n');
  const rl = readline.createInterface({ input: process.stdin });
  for await (const line of rl) {
    // "typedelay <ms> <text>": the text typed into #code with that delay
    // between keys, timed alone (the field is emptied first).
    if (line.startsWith('typedelay ')) {
      const [, delay, ...words] = line.split(' ');
      const code = page.locator('#code');
      await code.fill('', { timeout: 5000 });
      const typed = await timed(() =>
        code.pressSequentially(words.join(' '), { delay: Number(delay), timeout: 60000 }));
      process.stdout.write(JSON.stringify({ typedelay: typed }) + '\n');
      continue;
    }
    if (line.trim() !== 'round') break;
    const r = {};
    r.navigate = await timed(navigate);
    r.snapshot = [await timed(snapshot)];
    r.click = await timed(click);
    r.box = await timed(box);
    r.type = await timed(type);
    r.snapshot.push(await timed(snapshot));
    process.stdout.write(JSON.stringify(r) + '\n');
  }
  await browser.close();
})().catch(e => { console.error(e); process.exit(1); });
