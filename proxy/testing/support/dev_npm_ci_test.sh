#!/usr/bin/env bash
# ./dev's pinned npm installs against a stand-in npm that is killed part-way:
# a cut-off install is never taken for a finished one, and the next run
# installs again.
set -euo pipefail
dev="$1"
t="$(mktemp -d)"
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/bin" "$t/src"
echo '{"name":"x","dependencies":{"a":"1.0.0"}}' >"$t/src/package.json"
echo '{"lockfileVersion":3,"v":1}' >"$t/src/package-lock.json"

# `npm ci` writes node_modules/a one file at a time. NPM_DIE=npm kills it
# after the second file, NPM_DIE=all its whole process group (./dev too).
cat >"$t/bin/npm" <<'EOS'
#!/usr/bin/env bash
echo "$1" >>"$NPM_LOG"
[ "$1" = ci ] || exit 2
cmp -s package-lock.json "$SRC/package-lock.json" || exit 3
mkdir -p node_modules/a
for i in 1 2 3 4 5; do
  echo "file $i" >node_modules/a/f$i
  if [ "$i" = 2 ]; then
    case "${NPM_DIE:-}" in
      npm) kill -9 $$ ;;
      all) kill -9 0 ;;
    esac
  fi
done
EOS
chmod +x "$t/bin/npm"
export PATH="$t/bin:$PATH" NPM_LOG="$t/npm.log" SRC="$t/src"
: >"$NPM_LOG"
dest="$t/tree/lib/quorvalent/driver"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# One run of the helper in a session of its own, as ./dev would run it.
install() {
  setsid bash -c 'source "$1"; npm_ci "$2" "$3"' _ "$dev" "$t/src" "$dest" 2>>"$t/dev.err"
}
npm_runs() { wc -l <"$NPM_LOG"; }
complete() {
  [ -f "$dest/.installed" ] && [ "$(ls "$dest/node_modules/a" | wc -l)" -eq 5 ]
}
no_leftovers() {
  ! ls -d "$dest"/.npm-tmp.* "$dest"/.npm-old.* >/dev/null 2>&1
}
# Not installed: no marker and no packages.
absent() {
  [ ! -e "$dest/.installed" ] && [ ! -e "$dest/node_modules" ]
}
# What else the destination holds (the test client's script) stays.
mkdir -p "$dest"
echo "// script" >"$dest/client.mjs"

# npm killed alone: the run fails and leaves no tree.
if NPM_DIE=npm install; then fail "a killed npm passed"; fi
absent || fail "a killed npm left a tree in $dest"
no_leftovers || fail "a killed npm left its folder behind"
grep -q "npm ci for $dest failed" "$t/dev.err" || fail "no error line: $(cat "$t/dev.err")"

# Everything killed, ./dev included: what is left is not the destination.
NPM_DIE=all install || true
absent || fail "a killed run left a tree in $dest"

# The next run installs, and cleans up what the killed runs left.
install || fail "install after a killed run"
complete || fail "install after a killed run is incomplete"
no_leftovers || fail "the killed run's folder is still there"

# A finished install is kept without asking npm again.
runs="$(npm_runs)"
install || fail "second install"
[ "$(npm_runs)" = "$runs" ] || fail "a finished install ran npm again"

# A changed lock file installs again; killed part-way, the earlier tree
# stays in place and the run after it installs the new one.
echo '{"lockfileVersion":3,"v":2}' >"$t/src/package-lock.json"
if NPM_DIE=npm install; then fail "a killed npm passed"; fi
complete || fail "a killed update damaged the earlier tree"
install || fail "update"
complete || fail "update incomplete"
cmp -s "$dest/package-lock.json" "$t/src/package-lock.json" || fail "update kept the old lock file"

[ -f "$dest/client.mjs" ] || fail "the install removed what else $dest held"

# The half tree an older ./dev left: the lock file copied in first, then
# npm cut off. It carries no marker, so it is replaced.
rm -rf "$dest"
mkdir -p "$dest/node_modules/a"
cp "$t/src/package.json" "$t/src/package-lock.json" "$dest/"
echo "file 1" >"$dest/node_modules/a/f1"
install || fail "install over a half tree"
complete || fail "the half tree was kept"
echo "ok"
