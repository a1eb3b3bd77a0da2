#!/usr/bin/env bash
# Measures koruvpn-tunneld against a WireGuard server of the namespace test
# bed, and in the same run the floor of doing the same work by hand:
#   getStats round trip (socket -> UAPI get=1 -> reply)   vs  a bare UAPI get=1
#   start -> connected                                    vs  wireguard-go + wg set + ip by hand
#   the block while no tunnel is up <-> the tunnel's table  vs  the same nft transaction by hand
#   lockdown on / off (the block made / removed)          vs  the same nft transaction by hand
# Usage: bench/tunneld_bench.sh [BUILD_DIR] (default build/tund). Needs root.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build/tund}"
TUNNELD="$BUILD/tunneld/koruvpn-tunneld"
[ "$(id -u)" -eq 0 ] || { echo "tunneld_bench: needs root" >&2; exit 1; }
[ -x "$TUNNELD" ] || { echo "tunneld_bench: build koruvpn-tunneld first ($TUNNELD)" >&2; exit 1; }

P="bn$$"
TMP="$(mktemp -d)"
cleanup() {
  [ -n "${TPID:-}" ] && kill "$TPID" 2>/dev/null && wait "$TPID" 2>/dev/null || true
  "$ROOT/sandbox/net/testbed" down "$P" || true
  rm -rf "$TMP"
}
trap cleanup EXIT
"$ROOT/sandbox/net/testbed" up "$P" 1 >"$TMP/info"
fact() { grep "^$1=" "$TMP/info" | cut -d= -f2-; }
(umask 077; wg genkey >"$TMP/c.key")
"$ROOT/sandbox/net/testbed" add-peer "$P" 1 "$(wg pubkey <"$TMP/c.key")" 10.7.1.2
echo "nameserver 10.99.0.1" >"$TMP/resolv.conf"

ip netns exec "$(fact client_ns)" "$TUNNELD" --foreground --socket "$TMP/sock" --state-dir "$TMP/state" \
  --runtime-dir "$TMP/run" --interface "kb$$" --dns-mode "file:$TMP/resolv.conf" 2>"$TMP/tunneld.log" &
TPID=$!

python3 - "$TMP" "$(fact client_ns)" "$(fact server_1_pubkey)" "$(fact server_1_endpoint4)" "kh$$" <<'PY'
import base64, json, os, socket, statistics, struct, subprocess, sys, time
tmp, ns, spub, endpoint, hand_if = sys.argv[1:]
priv_b64 = open(f"{tmp}/c.key").read().strip()
priv = base64.b64decode(priv_b64).hex(); peer = base64.b64decode(spub).hex()
for _ in range(300):
    try:
        s = socket.socket(socket.AF_UNIX); s.connect(f"{tmp}/sock"); break
    except OSError:
        time.sleep(0.01)
buf = b""
def send(o):
    b = json.dumps(o).encode(); s.sendall(struct.pack("!I", len(b)) + b)
def recv():
    global buf
    while True:
        if len(buf) >= 4:
            n = struct.unpack("!I", buf[:4])[0]
            if len(buf) >= 4 + n:
                m = json.loads(buf[4:4 + n]); buf = buf[4 + n:]; return m
        c = s.recv(65536)
        if not c: raise SystemExit("service closed the connection")
        buf += c
def call(o):
    send(o)
    while True:
        m = recv()
        if "event" not in m: return m
def wait_status(v):
    while True:
        m = recv()
        if m.get("event") == "status" and m["status"] == v: return
wg = (f"private_key={priv}\nreplace_peers=true\npublic_key={peer}\nendpoint={endpoint}\n"
      "allowed_ip=0.0.0.0/0\npersistent_keepalive_interval=25")
cfg = {"providerBundleIdentifier": "der.ozovori.koruvpnApp.tunnel", "serverAddress": endpoint,
       "providerConfiguration": {"wgConfig": wg, "addresses": ["10.7.1.2/32"], "dns": ["10.7.1.1"], "mtu": 1280,
                                 "remote": endpoint.split(":")[0]},
       "includeAllNetworks": False, "localizedDescription": "KORUvpn", "enabled": True}
cid = call({"id": 1, "op": "save", "configuration": cfg})["result"]["configId"]

def ms(xs): return statistics.median(xs) * 1000

starts = []
for i in range(15):
    t = time.perf_counter(); call({"id": 2, "op": "start", "configId": cid}); wait_status(3)
    starts.append(time.perf_counter() - t)
    if i < 14:
        call({"id": 3, "op": "stop"}); wait_status(1)
# The floor of the leak protection table: the same table made and removed by
# hand with nft in the same namespace, while the tunnel is up.
table = f"koruvpn_{json.load(open(f'{tmp}/run/runtime.json'))['interface']}"
listed = subprocess.run(["ip", "netns", "exec", ns, "nft", "-s", "list", "table", "inet", table], check=True,
                        capture_output=True, text=True).stdout
open(f"{tmp}/floor.nft", "w").write(listed.replace(f"table inet {table} ", "table inet koruvpn_floor ", 1))
floor = subprocess.run(["ip", "netns", "exec", ns, "python3", "-c", """
import statistics, subprocess, sys, time
adds, dels = [], []
for _ in range(15):
    t = time.perf_counter(); subprocess.run(["nft", "-f", sys.argv[1]], check=True); adds.append(time.perf_counter() - t)
    t = time.perf_counter(); subprocess.run(["nft", "delete", "table", "inet", "koruvpn_floor"], check=True)
    dels.append(time.perf_counter() - t)
print(statistics.median(adds) * 1000, statistics.median(dels) * 1000)
""", f"{tmp}/floor.nft"], check=True, capture_output=True, text=True).stdout.split()
stats = []
for _ in range(500):
    t = time.perf_counter()
    r = call({"id": 4, "op": "sendProviderMessage", "message": "Z2V0U3RhdHM="})
    stats.append(time.perf_counter() - t)
    assert r["ok"], r
sock_path = None
rt = json.load(open(f"{tmp}/run/runtime.json"))
sock_path = f"/var/run/wireguard/{rt['interface']}.sock"
raw = []
for _ in range(500):
    t = time.perf_counter()
    u = socket.socket(socket.AF_UNIX); u.connect(sock_path); u.sendall(b"get=1\n\n"); d = b""
    while not d.endswith(b"\n\n"): d += u.recv(65536)
    u.close(); raw.append(time.perf_counter() - t)
call({"id": 5, "op": "stop"}); wait_status(1)

# Under a user's wish for a full tunnel: each start replaces the block while no
# tunnel is up by the tunnel's table, each stop puts it back, one nft
# transaction each. Then the lockdown turned on and off. The service times its
# own transactions in its log; the floor is the same transaction by hand.
def log_since(mark):
    return open(f"{tmp}/tunneld.log", errors="replace").read()[mark:]
def listing():
    out = subprocess.run(["ip", "netns", "exec", ns, "nft", "-s", "list", "table", "inet", table], check=True,
                         capture_output=True, text=True).stdout
    return ("table inet koruvpn_floor { }\ndelete table inet koruvpn_floor\n"
            + out.replace(f"table inet {table} ", "table inet koruvpn_floor ", 1))
host, port = endpoint.rsplit(":", 1)
mark = plain_end = len(log_since(0))
call({"id": 6, "op": "hold", "allow": {"endpoints": [{"address": host, "port": int(port)}],
                                       "api": ["198.18.0.11"], "probes": [{"address": "198.18.0.10", "port": 80}]}})
for i in range(15):
    call({"id": 7, "op": "start", "configId": cid}); wait_status(3)
    if i == 0: open(f"{tmp}/full.nft", "w").write(listing())
    call({"id": 8, "op": "stop"}); wait_status(1)
    if i == 0: open(f"{tmp}/idle.nft", "w").write(listing())
call({"id": 9, "op": "release"})
wished = log_since(mark)
mark = len(log_since(0))
for _ in range(15):
    call({"id": 10, "op": "lockdown", "enabled": True})
    call({"id": 11, "op": "lockdown", "enabled": False})
locked = log_since(mark)
hand_changes = subprocess.run(["ip", "netns", "exec", ns, "python3", "-c", """
import statistics, subprocess, sys, time
def timed(*a):
    t = time.perf_counter(); subprocess.run(a, check=True); return time.perf_counter() - t
full, idle = [], []
for _ in range(15):
    full.append(timed("nft", "-f", sys.argv[1])); idle.append(timed("nft", "-f", sys.argv[2]))
subprocess.run(["nft", "delete", "table", "inet", "koruvpn_floor"], check=True)
on, off = [], []
for _ in range(15):
    on.append(timed("nft", "-f", sys.argv[2])); off.append(timed("nft", "delete", "table", "inet", "koruvpn_floor"))
print(*(statistics.median(x) * 1000 for x in (full, idle, on, off)))
""", f"{tmp}/full.nft", f"{tmp}/idle.nft"], check=True, capture_output=True, text=True).stdout.split()

# The floor: the same device brought up by hand, every step a direct command.
def run(*a, inp=None):
    subprocess.run(["ip", "netns", "exec", ns, *a], check=True, input=inp, stdout=subprocess.DEVNULL)
hand = []
keyfile = f"{tmp}/c.key"
for _ in range(15):
    t = time.perf_counter()
    env = dict(os.environ, WG_PROCESS_FOREGROUND="1", LOG_LEVEL="error")
    p = subprocess.Popen(["ip", "netns", "exec", ns, "wireguard-go", "-f", hand_if], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sp = f"/var/run/wireguard/{hand_if}.sock"
    while True:
        try:
            u = socket.socket(socket.AF_UNIX); u.connect(sp); u.close(); break
        except OSError:
            time.sleep(0.002)
    run("wg", "set", hand_if, "fwmark", "51820", "private-key", keyfile, "peer", spub, "endpoint", endpoint,
        "allowed-ips", "0.0.0.0/0", "persistent-keepalive", "25")
    run("ip", "address", "add", "10.7.1.2/32", "dev", hand_if)
    run("ip", "link", "set", "dev", hand_if, "mtu", "1280", "up")
    run("ip", "-4", "route", "add", "0.0.0.0/0", "dev", hand_if, "table", "51820")
    run("ip", "-4", "rule", "add", "not", "fwmark", "51820", "table", "51820")
    run("ip", "-4", "rule", "add", "table", "main", "suppress_prefixlength", "0")
    hand.append(time.perf_counter() - t)
    run("ip", "-4", "rule", "del", "not", "fwmark", "51820", "table", "51820")
    run("ip", "-4", "rule", "del", "table", "main", "suppress_prefixlength", "0")
    p.terminate(); p.wait()
    try: os.unlink(sp)
    except FileNotFoundError: pass

s_ms, r_ms = ms(stats), ms(raw)
st_ms, h_ms = ms(starts), ms(hand)
p95 = sorted(stats)[int(len(stats) * 0.95)] * 1000
print(f"getStats round trip: median {s_ms:.3f} ms (p95 {p95:.3f} ms, target < 2 ms); "
      f"bare UAPI get=1: median {r_ms:.3f} ms; ratio {s_ms / r_ms:.2f}")
print(f"start -> connected:  median {st_ms:.1f} ms (min {min(starts)*1000:.1f}, target < 300 ms); "
      f"by hand: median {h_ms:.1f} ms; ratio {st_ms / h_ms:.2f}")
# The service times its own leak protection table (planning included) in its log.
import re
log = open(f"{tmp}/tunneld.log", errors="replace").read()[:plain_end]
on = [float(x) for x in re.findall(r"leak protection on: table inet \S+ in ([\d.]+) ms", log)]
off = [float(x) for x in re.findall(r"leak protection off: table inet \S+ removed in ([\d.]+) ms", log)]
def figures(pattern, text):
    return [float(x) for x in re.findall(pattern, text)]
to_full = figures(r"leak protection on: table inet \S+ in ([\d.]+) ms", wished)
to_idle = figures(r"blocking while no tunnel is up: table inet \S+ in ([\d.]+) ms", wished)[1:]
lock_on = figures(r"blocking while no tunnel is up: table inet \S+ in ([\d.]+) ms", locked)
lock_off = figures(r"leak protection off: table inet \S+ removed in ([\d.]+) ms", locked)
for name, xs, floor_ms in (("block change to the tunnel's table", to_full, hand_changes[0]),
                           ("block change back without a tunnel", to_idle, hand_changes[1]),
                           ("lockdown on", lock_on, hand_changes[2]), ("lockdown off", lock_off, hand_changes[3])):
    if xs:
        print(f"{name}: median {statistics.median(xs):.2f} ms (max {max(xs):.2f}); n = {len(xs)}; "
              f"by hand: median {float(floor_ms):.2f} ms; ratio {statistics.median(xs) / float(floor_ms):.2f}")
if on and off:
    print(f"leak protection table: add median {statistics.median(on):.2f} ms (max {max(on):.2f}), "
          f"remove median {statistics.median(off):.2f} ms (max {max(off):.2f}); n = {len(on)}, target < 10 ms each; "
          f"by hand: add median {float(floor[0]):.2f} ms, remove median {float(floor[1]):.2f} ms")
PY
