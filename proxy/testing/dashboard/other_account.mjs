// Another local account, run under a uid of its own: it tries to take the
// dashboard's addresses, listens as a plain server on a free port of the
// dashboard's name, and replays whatever dashboard cookie a browser sends it.
//
//   node other_account.mjs <dashboard port>
//
// Its lines: "TAKE <address> <result>" for each address of the dashboard's
// port it tried ("ok" or the error code), "READY <port>" once it listens,
// "SAW <method> <path> <cookie header>" for every request it gets, and for a
// request that carried the dashboard's cookie one "REPLAY <method> <path>
// <status> data=<yes|no> zip=<yes|no>" per replay at the dashboard, then
// "REPLAYED".
import http from "node:http";
import net from "node:net";

const port = Number(process.argv[2]);
const cookieName = "quorvalent_session_" + port;

function take(host) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once("error", (e) => resolve(e.code || String(e)));
    s.listen(port, host, () => { s.close(); resolve("ok"); });
  });
}

// Whether an answer holds anything of the dashboard's: a page, its token's
// digest or the token the dashboard page hands its script.
const holdsData = (body) =>
  body.includes("<main>") || body.includes("token_digest") || body.includes("__QV_TOKEN__");

function replay(method, path, mode, cookie) {
  return new Promise((resolve) => {
    const req = http.request({ host: "127.0.0.1", port, method, path,
                               headers: { Cookie: cookie, "Sec-Fetch-Mode": mode } },
                             (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => {
        const body = Buffer.concat(chunks);
        resolve(`REPLAY ${method} ${path} ${res.statusCode} data=${holdsData(body) ? "yes" : "no"} ` +
                `zip=${body.subarray(0, 2).toString() === "PK" ? "yes" : "no"}`);
      });
    });
    req.on("error", (e) => resolve(`REPLAY ${method} ${path} error ${e.code}`));
    req.end();
  });
}

for (const host of ["::1", "127.0.0.1"]) console.log(`TAKE ${host} ${await take(host)}`);

let replayed = false;
const server = http.createServer(async (req, res) => {
  const cookie = req.headers.cookie || "";
  console.log(`SAW ${req.method} ${req.url} ${cookie}`);
  res.writeHead(200, { "Content-Type": "text/html" });
  res.end("<!doctype html><title>Another server</title><p>another server");
  if (replayed || !cookie.includes(cookieName + "=")) return;
  replayed = true;
  // As the browser would open a page, and as its scripts would fetch.
  for (const [method, path, mode] of [["GET", "/", "navigate"], ["GET", "/sessions", "navigate"],
                                      ["GET", "/settings", "navigate"], ["GET", "/whoami", "cors"],
                                      ["GET", "/sessions", "cors"], ["POST", "/diag", "cors"]]) {
    console.log(await replay(method, path, mode, cookie));
  }
  console.log("REPLAYED");
});
// The browser takes the name to ::1 first.
server.listen(0, "::1", () => console.log("READY " + server.address().port));
