#!/usr/bin/env bash
# Makes, once per Mixxx version, what the Mixxx VM stage (tests/vm/mixxx.sh) gives Mixxx, and
# prints the folder: mixxxdb.sqlite, Mixxx's library database with the music folder
# /run/kavren-mixxx/music, and tone.wav, a minute of a quiet 441 Hz tone for that folder.
# Mixxx makes its database itself on its first run, then stops in a modal "choose music
# library" dialog; making it here, natively and without a display (Qt's offscreen platform),
# takes seconds where the emulated guest takes minutes.
# Cache: $KAVREN_VM_CACHE, default build-vm/ in the checkout, as scripts/vm/prepare.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cache=${KAVREN_VM_CACHE:-$root/build-vm}/mixxx
version=$(dpkg-query -W -f='${Version}' mixxx)
library=$cache/${version//[^A-Za-z0-9.+-]/_}
database=$library/mixxxdb.sqlite
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [[ ! -f "$database" ]]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/kavren-mixxx-library.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p -m 700 "$work/run"
  HOME=$work XDG_RUNTIME_DIR=$work/run QT_QPA_PLATFORM=offscreen \
    mixxx --logLevel debug --logFlushLevel debug </dev/null >"$work/mixxx.out" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    grep -q "Checking for access to user's library directories" "$work/mixxx.out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if ! grep -q "Checking for access to user's library directories" "$work/mixxx.out"; then
    echo "mixxx-library: Mixxx did not make its library database; its output:" >&2
    tail -n 30 "$work/mixxx.out" >&2
    exit 1
  fi
  python3 - "$work/.mixxx/mixxxdb.sqlite" "$work/tone.wav" <<'EOF'
import math, sqlite3, struct, sys, wave
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO directories (directory) VALUES ('/run/kavren-mixxx/music')")
db.commit()
# Long enough not to end during the stage; one 100-frame period of 441 Hz, repeated.
period = b"".join(struct.pack("<hh", v, v) for v in
                  (int(3000 * math.sin(2 * math.pi * i / 100)) for i in range(100)))
with wave.open(sys.argv[2], "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(44100)
    w.writeframes(period * 26460)
EOF
  rm -rf "$library.tmp" && mkdir -p "$library.tmp"
  cp "$work/.mixxx/mixxxdb.sqlite" "$work/tone.wav" "$library.tmp/"
  mv "$library.tmp" "$library"
fi
echo "$library"
