#!/usr/bin/env bash
# Makes, once per Mixxx version, what the Mixxx VM stage (tests/vm/mixxx.sh) gives Mixxx, and
# prints the folder: mixxxdb.sqlite, Mixxx's library database with the music folder
# /run/kavren-mixxx/music, and tone.wav for that folder: ten minutes of a quiet 441 Hz tone
# whose level steps up and down twice a second, so that a playing deck's level meter, which
# the mapping sends on every change, keeps moving as with music.
# Mixxx makes its database itself on its first run, then stops in a modal "choose music
# library" dialog; making it here, natively and without a display (Qt's offscreen platform),
# takes seconds where the emulated guest takes minutes. Mixxx is stopped once its database
# shows it is done: the schema is complete and the library has stored its views' settings
# ("mixxx.db.model.*"), which Mixxx 2.3 to 2.5 all do right before that dialog.
# Cache: $KAVREN_VM_CACHE, default build-vm/RELEASE/ in the checkout, as scripts/vm/prepare.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-unknown}")
cache=${KAVREN_VM_CACHE:-$root/build-vm/$codename}/mixxx
version=$(dpkg-query -W -f='${Version}' mixxx)
# Named after this script too, so that a changed track or database is made again.
library=$cache/${version//[^A-Za-z0-9.+-]/_}-$(sha256sum "$0" | cut -c1-8)
database=$library/mixxxdb.sqlite
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [[ ! -f "$database" ]]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/kavren-mixxx-library.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p -m 700 "$work/run"
  # Both spellings of the log options: 2.3 knows only --logLevel, 2.5 prefers --log-level.
  log_flags=(--logLevel debug --logFlushLevel debug)
  help=$(QT_QPA_PLATFORM=offscreen mixxx --help 2>&1 || true)
  [[ "$help" != *--log-level* ]] || log_flags=(--log-level debug --log-flush-level debug)
  HOME=$work XDG_RUNTIME_DIR=$work/run QT_QPA_PLATFORM=offscreen \
    mixxx "${log_flags[@]}" </dev/null >"$work/mixxx.out" 2>&1 &
  pid=$!
  ready=0
  python3 - "$work/.mixxx/mixxxdb.sqlite" "$pid" <<'EOF' && ready=1
import os, sqlite3, sys, time
database, pid = sys.argv[1], int(sys.argv[2])
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        sys.exit(1)
    if os.path.exists(database):
        try:
            db = sqlite3.connect("file:%s?mode=ro" % database, uri=True, timeout=1)
            if db.execute("SELECT 1 FROM settings WHERE name LIKE 'mixxx.db.model.%'").fetchone():
                sys.exit(0)
        except sqlite3.Error:
            pass  # not made yet, or locked by Mixxx's current transaction
        finally:
            try:
                db.close()
            except NameError:
                pass
    time.sleep(0.1)
sys.exit(1)
EOF
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [[ $ready -ne 1 ]]; then
    echo "mixxx-library: Mixxx did not make its library database; its output:" >&2
    tail -n 30 "$work/mixxx.out" >&2
    exit 1
  fi
  python3 - "$work/.mixxx/mixxxdb.sqlite" "$work/tone.wav" <<'EOF'
import math, sqlite3, struct, sys, wave
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO directories (directory) VALUES ('/run/kavren-mixxx/music')")
db.commit()
# Long enough not to end during the stage, however slow the emulation. Mono at 22050 Hz keeps
# the file small; 441 Hz is then one period of 50 frames.
rate, step = 22050, 11025
quiet, loud = [b"".join(struct.pack("<h", int(level * math.sin(2 * math.pi * i / 50)))
                        for i in range(50)) * (step // 50) for level in (1500, 6000)]
with wave.open(sys.argv[2], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
    w.writeframes((quiet + loud) * (600 * rate // (2 * step)))
EOF
  rm -rf "$library.tmp" && mkdir -p "$library.tmp"
  cp "$work/.mixxx/mixxxdb.sqlite" "$work/tone.wav" "$library.tmp/"
  mv "$library.tmp" "$library"
fi
echo "$library"
