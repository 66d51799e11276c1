#!/usr/bin/env python3
"""Kills the bridge host (the real UDP adapter, the file key store, the settings and counter
files) with SIGKILL at a random moment of a signed session, restarts it on the same files and
resends every frame and ping sent in the 2 s before the kill. No MIDI frame that reached Mixxx
before the kill may reach it again, and no ping the killed host answered may be answered again
(a replayed ping would earn a signed pong and make its sender the active phone). Prints one
line per round and "N passed, N failed".

The verdict rests on what the killed host handed to Mixxx, not on when frames were sent, so it
holds however busy the machine is: a frame still waiting in the socket when the kill came was
never accepted, and may be after the restart. How many frames sent more than 0.25 s before the
kill came through again is printed as well, as a figure.

Usage: crash_replay.py BRIDGE_HOST [ROUNDS]
Run it in a private network namespace: it talks to 127.0.0.1 on an ephemeral port.
"""
import hashlib
import hmac
import json
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

KEY = "0123456789abcdef0123456789abcdef"
OLD = 0.25  # frames older than this before the kill are counted apart
RESEND = 2.0  # how far back the replay reaches
WAIT = 60.0  # for the host's own output; only a broken host takes this long
MARK = 16383  # the number of the frame that follows the replays


def signed(head, key, counter, rest):
    frame = head + hashlib.sha256(key.encode()).digest()[:4] + struct.pack(">Q", counter) + rest
    return frame + hmac.new(key.encode(), frame, hashlib.sha256).digest()[:8]


def ping(counter):
    # The echo names the ping, so that a pong says which ping it answers.
    return signed(b"M\x23" + struct.pack(">Q", counter), KEY, counter, b"crash-test")


def answered(sock):
    """The echoes of the pongs waiting in the socket, read without waiting."""
    echoes = set()
    sock.setblocking(False)
    try:
        while True:
            data = sock.recv(2048)
            if len(data) >= 10 and data[0] == 0x4D:
                echoes.add(struct.unpack(">Q", data[2:10])[0])
    except BlockingIOError:
        pass
    finally:
        sock.setblocking(True)
    return echoes


def midi(seq, counter, channel, number):
    # Each frame carries its round (as the channel) and its own number, so the MIDI that
    # reaches Mixxx names the frame.
    return signed(b"M\x30" + struct.pack(">H", seq & 0xFFFF), KEY, counter,
                  bytes([0xB0 | channel, (number >> 7) & 0x7F, number & 0x7F]))


class Host:
    def __init__(self, program, folder, run):
        self.out = os.path.join(folder, f"host{run}.out")
        self.proc = subprocess.Popen(
            [program, "--port", "0", "--store", os.path.join(folder, "phones.json"),
             "--settings", os.path.join(folder, "settings.json")],
            stdin=subprocess.PIPE, stdout=open(self.out, "w"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + WAIT
        self.port = None
        while time.monotonic() < deadline and self.port is None:
            for line in self.lines():
                if line.startswith("listening on UDP port "):
                    self.port = int(line.rsplit(" ", 1)[1])
            time.sleep(0.01)
        if self.port is None:
            raise SystemExit(f"the bridge host did not start:\n{open(self.out).read()}")

    def lines(self):
        with open(self.out) as f:
            return f.read().splitlines()

    def to_mixxx(self):
        frames = []
        for line in self.lines():
            if not line.startswith("to-mixxx "):
                continue
            try:
                b = bytes.fromhex(line.split(" ", 1)[1].replace(" ", ""))
            except ValueError:
                continue  # the last line of a killed host, cut short
            # One channel-voice word per frame: group, status, data 1, data 2.
            if len(b) >= 3:
                frames.append((b[-3] & 0x0F, b[-2] << 7 | b[-1]))
        return frames

    def wait_for(self, frame):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if frame in self.to_mixxx():
                return True
            time.sleep(0.01)
        return False


def main():
    program = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    folder = tempfile.mkdtemp(prefix="kavren-crash-")
    try:
        return play_and_crash(program, rounds, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def play_and_crash(program, rounds, folder):
    with open(os.path.join(folder, "phones.json"), "w") as f:
        json.dump({"approvedPhones": {KEY: "Crash test"},
                   "approvedPhonesV2": {KEY: {"signs": True, "replies": True, "counter": 0}}}, f)
    os.chmod(os.path.join(folder, "phones.json"), 0o600)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    counter = int(time.time() * 1e6)
    passed = failed = offered = old_accepted = fresh_accepted = again_accepted = 0
    pings_offered = pings_answered_again = 0
    rng = random.Random(int(os.environ.get("SEED", "13")))
    run = 0
    host = Host(program, folder, run)
    for r in range(rounds):
        # Play: a ping to become the active phone, then MIDI every 2 ms (pings each 0.5 s),
        # for a random time before the kill.
        channel = r % 16
        to = ("127.0.0.1", host.port)
        answered(sock)  # the last round's
        counter += 1
        sock.sendto(ping(counter), to)
        time.sleep(0.05)
        sent = []  # (time, frame id, datagram)
        pinged = []  # (time, counter, datagram)
        play_for = rng.uniform(0.3, 2.5)
        start = time.monotonic()
        last_ping = start
        number = 0
        while time.monotonic() - start < play_for:
            now = time.monotonic()
            if now - last_ping > 0.5:
                counter += 1
                sock.sendto(ping(counter), to)
                pinged.append((now, counter, ping(counter)))
                last_ping = now
            counter += 1
            number += 1
            frame = midi(number, counter, channel, number)
            sock.sendto(frame, to)
            sent.append((time.monotonic(), (channel, number), frame))
            time.sleep(0.002)
        # Then only pings for a moment, as a phone between two tracks: the pings' counters are
        # now the highest, and their floor alone keeps them from being answered again.
        for _ in range(rng.randint(1, 4)):
            counter += 1
            sock.sendto(ping(counter), to)
            pinged.append((time.monotonic(), counter, ping(counter)))
            time.sleep(0.1)
        killed_at = time.monotonic()
        host.proc.send_signal(signal.SIGKILL)
        host.proc.wait()
        before = set(host.to_mixxx())
        # Pings the killed host answered: what a listener on the network captured.
        pongs_before = answered(sock)

        run += 1
        host = Host(program, folder, run)
        to = ("127.0.0.1", host.port)
        counter += 1
        sock.sendto(ping(counter), to)
        replays = [(t, n, f) for (t, n, f) in sent if killed_at - t <= RESEND]
        ping_replays = [(t, c, f) for (t, c, f) in pinged
                        if killed_at - t <= RESEND and c in pongs_before]
        for _, _, frame in sorted(replays + ping_replays, key=lambda sent_at: sent_at[0]):
            sock.sendto(frame, to)
            time.sleep(0.0005)
        offered += len(replays)
        pings_offered += len(ping_replays)
        # A fresh frame behind the replays: once it is through, so is every replay before it.
        counter += 1
        mark = (channel, MARK)
        sock.sendto(midi(MARK, counter, channel, MARK), to)
        marked = host.wait_for(mark)
        # Handled in order on one queue: a pong for a replay left before the mark's MIDI.
        pongs_again = answered(sock) & {c for (_, c, _) in ping_replays}
        pings_answered_again += len(pongs_again)
        accepted = set(host.to_mixxx())
        age = {n: killed_at - t for (t, n, _) in replays}
        again = sorted(n for n in accepted if n in age and n in before)
        old = [n for n in accepted if n in age and age[n] > OLD]
        fresh = [n for n in accepted if n in age and n not in before]
        old_accepted += len(old)
        fresh_accepted += len(fresh)
        again_accepted += len(again)
        ok = marked and not again and not pongs_again
        passed += ok
        failed += not ok
        print(f"{'ok' if ok else 'not ok'} - round {r + 1}: played {play_for:.2f} s, "
              f"{len(sent)} frames, {len([n for (_, n, _) in sent if n in before])} reached Mixxx "
              f"before the kill, {len(replays)} resent, {len(again)} of those accepted again, "
              f"{len(fresh)} never accepted before accepted now ({len(old)} older than {OLD} s), "
              f"{len(ping_replays)} answered pings resent, {len(pongs_again)} answered again"
              + ("" if marked else "; the frame after the replays never came through"),
              flush=True)
        # The replays are all counted; the next round starts on a clean slate of numbers.
    host.proc.send_signal(signal.SIGKILL)
    host.proc.wait()
    print(f"replays offered {offered}, accepted again: {again_accepted}, never accepted before "
          f"and accepted now: {fresh_accepted}, older than {OLD} s accepted: {old_accepted}; "
          f"answered pings resent {pings_offered}, answered again: {pings_answered_again}")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
