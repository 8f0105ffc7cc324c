// A person's browser signing in to the dashboard and then visiting another
// server of the same name: headless Chromium, one line per step.
//
//   node signin_visit.mjs <playwright-core dir> <sign-in url> <other server url> <session id>
//
// Lines: "AT <title>" after the sign-in, "HISTORY <title>" for the history
// page opened by an address without its key, "LIVE <feed state>" for the
// live page, "DIAG <status> <content type>" for the bundle the page's own
// script downloads, "OTHER <status>" for the other server, then "DONE", or
// "ERROR <message>".
import { createRequire } from "node:module";

const [pwDir, signinUrl, otherUrl, sessionId] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const { chromium } = require(pwDir);

const browser = await chromium.launch({
  executablePath: process.env.QUORVALENT_CHROMIUM_PATH || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking"],
});
try {
  const page = await browser.newPage();
  const home = new URL(signinUrl).origin;
  await page.goto(signinUrl);
  await page.waitForURL((u) => u.origin === home && u.pathname === "/" && u.searchParams.has("k"),
                        { timeout: 15000 });
  console.log("AT " + (await page.title()));
  await page.goto(home + "/sessions");
  await page.waitForSelector("h1", { timeout: 15000 });
  console.log("HISTORY " + (await page.title()));
  await page.goto(home + "/session/" + encodeURIComponent(sessionId));
  await page.waitForSelector('#conn[data-state="live"]', { timeout: 15000 }).catch(() => {});
  console.log("LIVE " + (await page.getAttribute("#conn", "data-state")));
  const diag = await page.evaluate(async () => {
    const r = await fetch("/diag", { method: "POST", headers: { "X-Quorvalent-Key": window.__QV_KEY__ } });
    return `${r.status} ${r.headers.get("content-type")}`;
  });
  console.log("DIAG " + diag);
  const other = await page.goto(otherUrl);
  console.log("OTHER " + (other ? other.status() : 0));
  console.log("DONE");
} catch (e) {
  console.log("ERROR " + String(e).split("\n")[0]);
} finally {
  await browser.close();
}
