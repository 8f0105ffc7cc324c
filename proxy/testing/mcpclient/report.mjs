// What every test client script ends with: `body` fills the record `out`;
// a failure is kept in it as "error" and makes the exit status 1; `done`
// runs either way; the record is printed as one JSON line.
export async function report(out, body, done) {
  try {
    await body();
  } catch (e) {
    out.error = String(e && e.stack ? e.stack : e);
    process.exitCode = 1;
  } finally {
    done();
  }
  process.stdout.write(JSON.stringify(out) + "\n");
}
