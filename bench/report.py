#!/usr/bin/env python3
"""Turns the raw results of bench/run into docs/PERFORMANCE.md (on stdout).

Usage: bench/report.py RESULTS_DIR QUICK(0|1) [--keep OLD_REPORT]

--keep: the steps that were not run this time keep their rows as OLD_REPORT
has them (bench/run --only).
"""
import datetime
import json
import os
import platform
import re
import subprocess
import sys

OUT = sys.argv[1]
QUICK = len(sys.argv) > 2 and sys.argv[2] == "1"
KEEP = sys.argv[sys.argv.index("--keep") + 1] if "--keep" in sys.argv else None
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def status(step):
    try:
        return open(os.path.join(OUT, step + ".status")).read().strip()
    except OSError:
        return "not run"


def last_json(step):
    """The last JSON line a harness printed, or None."""
    try:
        lines = [l for l in open(os.path.join(OUT, step + ".out")).read().splitlines() if l.startswith("{")]
        return json.loads(lines[-1]) if lines else None
    except (OSError, ValueError):
        return None


def gbench(step):
    """Google Benchmark results by name: the median aggregate (or the single run)."""
    try:
        data = json.load(open(os.path.join(OUT, step + ".json")))
    except (OSError, ValueError):
        return {}
    out = {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if b.get("aggregate_name") in (None, "", "median"):
            out[name] = b
    return out


def to_unit(b, unit):
    """A Google Benchmark entry's real time in `unit`."""
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    return b["real_time"] * scale[b.get("time_unit", "ns")] / scale[unit]


def fmt(v, unit):
    if v is None:
        return "—"
    if abs(v) >= 100:
        s = f"{v:.0f}"
    elif abs(v) >= 10:
        s = f"{v:.1f}"
    elif abs(v) >= 1:
        s = f"{v:.2f}"
    else:
        s = f"{v:.3f}"
    return f"{s} {unit}".strip()


rows = []  # (group, figure, value, peer text, ratio, target text, verdict, note)


def row(group, figure, value, unit, peer=None, peer_unit=None, peer_label="", target=None, target_text=None,
        note="", why_missed="", ratio_from_peer=True, ok=None):
    """ok: False when a condition beside the value failed (the row is then missed)."""
    ratio = value / peer if (value is not None and peer and ratio_from_peer) else None
    if value is None:
        verdict = "not measured"
    elif target is None:
        verdict = "—"
    elif value <= target:
        verdict = "met"
    else:
        verdict = f"**missed** by {fmt(value - target, unit)} ({100 * (value / target - 1):.0f} %)"
        if why_missed:
            note = (note + " " if note else "") + "Why: " + why_missed
    if ok is False and value is not None and verdict == "met":
        verdict = "**missed** (see the note)"
        if why_missed:
            note = (note + " " if note else "") + "Why: " + why_missed
    peer_text = "—" if peer is None else f"{fmt(peer, peer_unit or unit)} ({peer_label})"
    tt = target_text or ("—" if target is None else f"≤ {fmt(target, unit)}")
    rows.append((group, figure, fmt(value, unit), peer_text, "—" if ratio is None else f"{ratio:.2f}", tt, verdict,
                 note))


def not_measured(group, figure, step, target_text):
    rows.append((group, figure, "—", "—", "—", target_text, "not measured",
                 f"step `{step}`: {status(step)} (log: build/bench/bench-results/{step}.log)"))


# ---- In-process figures ------------------------------------------------------
g = "in-process"
cfg = gbench("config_roundtrip_bench")
if "BM_ConfigRoundTripUdp" in cfg:
    stages = [cfg.get(n) for n in ("BM_StageFromJson", "BM_StageRender", "BM_StageParseWgQuick", "BM_StageBuildDevice")]
    peer = sum(to_unit(s, "us") for s in stages) if all(stages) else None
    row(g, "Configuration round trip (reply map → VpnConfig → wg-quick → host parse → device body)",
        to_unit(cfg["BM_ConfigRoundTripUdp"], "us"), "µs", peer, "µs", "its four stages timed alone, summed",
        target=20, note="From the reply's text, parsing included: "
        + (fmt(to_unit(cfg["BM_ConfigRoundTripFromTextUdp"], "us"), "µs") if "BM_ConfigRoundTripFromTextUdp" in cfg else "—") + ".")
else:
    not_measured(g, "Configuration round trip", "config_roundtrip_bench", "≤ 20 µs")

cat = gbench("catalogue_bench")
gs = cat.get("BM_CatalogueGroupSortOnly")
if "BM_CatalogueReadGroupSort" in cat and gs:
    floor = to_unit(gs, "ms")
    total = to_unit(cat["BM_CatalogueReadGroupSort"], "ms")
    ft = cat.get("BM_CatalogueFromTextGroupSort")
    text_total = to_unit(ft, "ms") if ft else None
    read = cat.get("BM_CatalogueReadOnly")
    cand = cat.get("BM_CatalogueCandidatesOnly")
    parts = []
    # Both rows against the floor timed in turns with them, when measured so:
    # benchmarks run one after another may meet different loads.
    turns = cat.get("BM_CatalogueInTurns", {})
    in_turns = all(k in turns for k in ("floor_ms", "read_ms", "text_ms"))
    if in_turns:
        alone = floor
        floor, total, text_total = turns["floor_ms"], turns["read_ms"], turns["text_ms"]
        apart = to_unit(cat["BM_CatalogueReadGroupSort"], "ms")
        parts.append(f"Timed in turns with its floor in one loop; run apart, one benchmark after the other: {fmt(apart, 'ms')} "
                     f"against {fmt(alone, 'ms')}.")
    if read:
        parts.append(f"Reading alone (VpnServer::fromJson on each JSON map): {fmt(to_unit(read, 'ms'), 'ms')}, "
                     f"{fmt(to_unit(read, 'us') * 1000 / 10000, 'ns')} per entry.")
    if cand:
        parts.append(f"Candidates alone: {fmt(to_unit(cand, 'ms'), 'ms')}.")
    if read and cand:
        parts.append("Reading, grouping and sorting, and the candidates measured apart add up to "
                     f"{fmt(to_unit(read, 'ms') + to_unit(gs, 'ms') + to_unit(cand, 'ms'), 'ms')}.")
    row(g, "Catalogue of 10,000 servers: read, group into regions, sort, candidates", total, "ms", floor, "ms",
        "group + sort alone, on entries already read", target=2 * floor,
        target_text=f"≤ 2 × floor = {fmt(2 * floor, 'ms')}", note=" ".join(parts),
        why_missed="reading the document's entries costs about as much as the floor itself: each entry walks "
        "the members of its JSON object and is made whole (its place names, flag, ports and texts shared "
        "with the others), and the entries just made are then grouped and sorted as well.")
    if ft:
        text_read, with_log = cat.get("BM_CatalogueTextReadOnly"), cat.get("BM_CatalogueTextReadWithLog")
        parse = cat.get("BM_CatalogueParseOnly")
        size = ft.get("bytes")
        parts = []
        if in_turns:
            parts.append(f"Timed in turns with its floor in one loop; run apart, one benchmark after the other: {fmt(to_unit(ft, 'ms'), 'ms')} "
                         f"against {fmt(alone, 'ms')}.")
        if text_read:
            parts.append(f"Reading the text into entries alone: {fmt(to_unit(text_read, 'ms'), 'ms')}"
                         + (f" for {size / 1e6:.2f} MB" if size else "") + ", with no JSON document in between"
                         + (f" (the document parse it does without: {fmt(to_unit(parse, 'ms'), 'ms')} alone)."
                            if parse else "."))
        if with_log:
            parts.append("With the reply's log text written in the same pass, as the client does while it logs: "
                         f"{fmt(to_unit(with_log, 'ms'), 'ms')}.")
        row(g, "Catalogue of 10,000 servers from the reply's text: read into entries, group, sort, candidates",
            text_total, "ms", floor, "ms", "group + sort alone, on entries already read", target=4 * floor,
            target_text=f"≤ 4 × floor = {fmt(4 * floor, 'ms')}", note=" ".join(parts),
            why_missed="reading the text costs about as much per entry as grouping and sorting it: each entry's "
            "tokens are read, escapes and numbers included, before its entry is made.")
    else:
        not_measured(g, "Catalogue of 10,000 servers from the reply's text", "catalogue_bench", "≤ 4 × floor")
else:
    not_measured(g, "Catalogue of 10,000 servers", "catalogue_bench", "≤ 2 × floor")

cod = gbench("codec_bench")
if "BM_CodecGetStatsExchange" in cod:
    row(g, "Channel codec: one \"getStats\" poll (call encoded + decoded, reply encoded + decoded)",
        to_unit(cod["BM_CodecGetStatsExchange"], "us"), "µs", target=10,
        note="Its share of the 2-ms round-trip target is under 0.1 %. Reply decode alone "
        + fmt(to_unit(cod["BM_CodecGetStatsReplyDecode"], "us"), "µs") + ".")
    enc, dec = cod.get("BM_CodecConnectCallEncode"), cod.get("BM_CodecConnectCallDecode")
    if enc and dec:
        row(g, "Channel codec: \"connect\" call with its wg-quick text (encode + decode)",
            to_unit(enc, "us") + to_unit(dec, "us"), "µs", target=10)
else:
    not_measured(g, "Channel codec", "codec_bench", "≤ 10 µs")

lg = gbench("log_bench")
if "BM_LogLine" in lg:
    fl = lg.get("BM_LogLineFloorAppend")
    row(g, "Debug log line (stamp, logStream, append to the 0600 file)", to_unit(lg["BM_LogLine"], "us"), "µs",
        to_unit(fl, "us") if fl else None, "µs", "open + write + close of the same bytes", target=20,
        note="The checked file stays open; each line makes sure by one lstat that the name still leads to it "
        "(a removed or replaced file is opened and checked again, no planted link is ever followed). "
        "A burst of 250 lines costs about " + fmt(250 * to_unit(lg["BM_LogLine"], "ms"), "ms") + ".")
else:
    not_measured(g, "Debug log line", "log_bench", "≤ 20 µs")

hb = gbench("health_bench")
if "BM_HealthTest1000" in hb:
    b = hb["BM_HealthTest1000"]
    row(g, "Health test of 1,000 entries, UI-thread CPU (virtual time, instant fake lookups)",
        b["cpu_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0}[b.get("time_unit", "ns")], "ms", target=100,
        note=f"On the virtual clock it took {b.get('virtual_s', 0):.1f} s against its bound of "
        f"{b.get('bound_s', 0):.1f} s (200 batches × the 200-ms datagram wait).")
else:
    not_measured(g, "Health test CPU", "health_bench", "≤ 100 ms")

fa = gbench("flow_await_bench")
if "BM_AwaitReadyTaskChecked" in fa and "BM_AwaitReadyTaskBare" in fa:
    per = lambda b: to_unit(b, "ns") / 1000  # each run awaits 1,000 ready tasks
    checked, bare = per(fa["BM_AwaitReadyTaskChecked"]), per(fa["BM_AwaitReadyTaskBare"])
    row(g, "A flow's await with its ticket tested (`co_await alive(task)`), ready task", checked, "ns", bare, "ns",
        "bare `co_await` of the same ready task", target=1.5 * bare, target_text="≤ 1.5 × floor = " + fmt(1.5 * bare, "ns")
       , note="Both include making the task (its frame) and awaiting it; the check adds "
        + fmt(checked - bare, "ns") + " per await. The stop itself (an exception to the flow's boundary) is paid "
        "once, by a flow that was superseded.")
else:
    not_measured(g, "A flow's await with its ticket tested", "flow_await_bench", "≤ 1.5 × floor (own)")

try:
    days = open(os.path.join(OUT, "days.out")).read()
except OSError:
    days = ""
md = re.search(r"heap in use after day 1: (\d+) B; largest growth over days 2-7: (-?\d+) B", days)
if md and status("days") == "ok":
    row(g, "A week connected on virtual time (state holder and engine, health checks, polls, token renewals): heap "
        "growth over days 2-7", int(md.group(2)) / 1024, "KB", target=256, target_text="< 256 KB",
        note=f"Heap in use after the first day: {int(md.group(1)) / 1024:.0f} KB (glibc's count). Timers and flows "
        "the same at the end of every day; 11,520 counter polls and one token renewal a day.",
        why_missed="something is kept per poll or per check; see days.log.")
else:
    not_measured(g, "A week connected on virtual time: heap growth", "days", "< 256 KB")

# ---- Whole-process figures ---------------------------------------------------
g = "whole-process"
eob = last_json("engine_on_bed")
if eob and eob.get("connect_ms", {}).get("median"):
    c = eob["connect_ms"]["median"]
    hand = eob["hand_bringup_ms"]["median"]
    floor = eob["verification_floor_ms"] + hand
    native = eob.get("native_connect_ms", {}).get("median")
    row(g, "connect → connected on the test bed (UDP IPv4, engine + host + koruvpn-tunneld + wireguard-go)", c, "ms",
        floor, "ms", f"two polls 1 s apart = {eob['verification_floor_ms']:.0f} ms + hand-made wireguard-go "
        f"bring-up {hand:.0f} ms", target=1.15 * floor, target_text="≤ 1.15 × floor = " + fmt(1.15 * floor, "ms"),
        note=f"n = {eob['connect_ms']['n']}, min {eob['connect_ms']['min']:.0f} ms, max {eob['connect_ms']['max']:.0f} ms. "
        "The host answers \"connect\" before the device is up"
        + (f" (native connect {native:.0f} ms)" if native is not None else "")
        + ", so the bring-up runs inside the first 1-s wait and the ratio can fall below 1.",
        why_missed="the verification cadence or the device bring-up grew; see the engine's log in engine_on_bed.log.")
    q = eob.get("connect_quiet_ms", {})
    if q.get("median"):
        row(g, "connect → connected on a quiet bed (nothing but the engine sends through the tunnel)", q["median"],
            "ms", floor, "ms", "the same floor as the row above", target=1.15 * floor,
            target_text="≤ 1.15 × floor = " + fmt(1.15 * floor, "ms"),
            note=f"n = {q['n']}, min {q['min']:.0f} ms, max {q['max']:.0f} ms. The server's datagrams are off; "
            "after the first look at the counters the engine sends the server's health request through the tunnel "
            "three times in a row, and the answers pass the fast rule at the second look.",
            why_missed="the engine's own verification traffic came late or brought too little; see engine_on_bed.log.")
    else:
        not_measured(g, "connect → connected on a quiet bed", "engine_on_bed", "≤ 1.15 × floor")
    ge, gu, gh = eob.get("getstats_engine_ms", {}), eob.get("getstats_uapi_ms", {}), eob.get("getstats_host_ms", {})
    if ge.get("median"):
        row(g, "\"getStats\" round trip: engine poll → codec → host VpnManager + statistics queue → koruvpn-tunneld → device",
            ge["median"], "ms", gu.get("median"), "ms", "bare UAPI get=1 on the same device", target=2.0,
            target_text="median ≤ 2 ms",
            note=f"n = {ge['n']}, p95 {ge['p95']:.3f} ms, max {ge['max']:.3f} ms; the host's part alone "
            f"(VpnManager → device) median {gh.get('median', 0):.3f} ms.",
            why_missed="a hop of the path is slower than usual; compare the host-only and bare figures.")
else:
    not_measured(g, "connect → connected on the test bed", "engine_on_bed", "≤ 1.15 × floor")
    not_measured(g, "\"getStats\" round trip through host, service and device", "engine_on_bed", "median ≤ 2 ms")

try:
    tb = open(os.path.join(OUT, "tunneld_bench.out")).read()
except OSError:
    tb = ""
m1 = re.search(r"getStats round trip: median ([\d.]+) ms .*?bare UAPI get=1: median ([\d.]+) ms", tb)
m2 = re.search(r"start -> connected:\s+median ([\d.]+) ms .*?by hand: median ([\d.]+) ms", tb)
if m1:
    row(g, "\"getStats\" at the service's socket (koruvpn-tunneld → device)", float(m1.group(1)), "ms",
        float(m1.group(2)), "ms", "bare UAPI get=1", target=2.0, target_text="median ≤ 2 ms")
if m2:
    row(g, "koruvpn-tunneld start → connected (device configured, routes, DNS)", float(m2.group(1)), "ms",
        float(m2.group(2)), "ms", "wireguard-go + wg + ip by hand", target=300,
        why_missed="see tunneld_bench.log.")
m3 = re.search(r"leak protection table: add median ([\d.]+) ms \(max ([\d.]+)\), remove median ([\d.]+) ms "
               r"\(max ([\d.]+)\); n = (\d+).*?by hand: add median ([\d.]+) ms, remove median ([\d.]+) ms", tb)
if m3:
    why = ("the kernel's commit of a table with hooks waits for its grace periods; the same table by hand "
           "costs about as much (see the floor).")
    row(g, "koruvpn-tunneld leak protection: added start cost (on-link ranges read, journal entry, nft table made)",
        float(m3.group(1)), "ms", float(m3.group(6)), "ms", "the same table made by hand with nft", target=10,
        note=f"n = {m3.group(5)}, max {m3.group(2)} ms; part of the start above.", why_missed=why)
    row(g, "koruvpn-tunneld leak protection: added stop cost (nft table removed)",
        float(m3.group(3)), "ms", float(m3.group(7)), "ms", "the same table removed by hand with nft", target=10,
        note=f"n = {m3.group(5)}, max {m3.group(4)} ms.", why_missed=why)
for name, figure in (("block change to the tunnel's table",
                      "koruvpn-tunneld block: the block while no tunnel is up replaced by the tunnel's table (one nft transaction)"),
                     ("block change back without a tunnel",
                      "koruvpn-tunneld block: the tunnel's table replaced by the block while no tunnel is up"),
                     ("lockdown on", "koruvpn-tunneld lockdown on: the block made"),
                     ("lockdown off", "koruvpn-tunneld lockdown off: the block removed")):
    m = re.search(re.escape(name) + r": median ([\d.]+) ms \(max ([\d.]+)\); n = (\d+); by hand: median ([\d.]+) ms", tb)
    if m:
        value, hand = float(m.group(1)), float(m.group(4))
        row(g, figure, value, "ms", hand, "ms", "the same nft transaction by hand", target=1.3 * hand,
            target_text="≤ 1.3 × by hand = " + fmt(1.3 * hand, "ms"),
            note=f"n = {m.group(3)}, max {m.group(2)} ms; the service's figure includes planning (the on-link ranges).",
            why_missed="the plan (reading the interfaces' addresses) or nft's start grew; compare the by-hand figure.")
    else:
        not_measured(g, figure, "tunneld_bench", "≤ 1.3 × by hand")
if not (m1 or m2):
    not_measured(g, "koruvpn-tunneld figures", "tunneld_bench", "—")

ff = last_json("first_frame")
if ff and ff.get("host_ms", {}).get("median"):
    h, b = ff["host_ms"], ff.get("bare_ms", {})
    row(g, "Start of the host program → first painted frame of the splash (Xvfb)", h["median"], "ms", b.get("median"),
        "ms", "bare Qt Widgets program, one 400 × 700 window", target=300,
        note=f"n = {h['n']}, min {h['min']:.0f} ms, max {h['max']:.0f} ms; warm file cache.",
        why_missed="loading App and building the start-up objects before the first paint.")
else:
    not_measured(g, "Host start → first splash frame", "first_frame", "≤ 300 ms")

fp = last_json("footprint")
if fp and fp.get("client"):
    cl, bare, linked = fp["client"], fp.get("bare", {}), fp.get("bare_linked_with_app", {})
    sc, hid, after = cl.get("shown_connected", {}), cl.get("hidden", {}), cl.get("after_payment", {})
    if not cl.get("connected"):
        sc_note = "The simulated tunnel did not reach connected: the figure is of the screen not connected. "
    else:
        sc_note = ""
    paints = cl.get("shown_connected_paints_per_second", {})
    floor = cl.get("frame_floor", {})
    logo_fps = paints.get("by_class", {}).get("KoruVpnLogo", {}).get("paints")
    if paints:
        sc_note += (f"Per second {paints.get('paints', 0):.0f} paint events over "
                    f"{paints.get('area_px', 0) / 1000:.0f} k pixels: the logo repaints "
                    + (f"{logo_fps:.1f}" if logo_fps else "—") + " times a second, covering the status circle "
                    "and painting the halo's square beneath its own layers in one pass, over a copy of the disc "
                    "with the logo's glow on it; the nodes, and the glass at each of its phases, are copied from "
                    "pictures; the button repaints the strip of it that lies over the halo. ")
    floor_cpu = floor.get("cpu_percent")
    ratio = sc.get("cpu_percent") / floor_cpu if (sc.get("cpu_percent") is not None and floor_cpu) else None
    if floor:
        sc_note += (f"The floor repainted {floor.get('frames_per_second', 0):.1f} times a second; idle bare window: "
                    f"{fmt(bare.get('cpu_percent'), '%')}. ")
    pairs = cl.get("floor_pairs", [])
    if pairs:
        sc_note += (f"The floor ran alongside the screen, in a process of its own on the same display over the same "
                    f"{len(pairs)} windows; shown is the window with the median ratio (ratios "
                    + ", ".join(f"{p.get('ratio', 0):.2f}" for p in pairs) + "). ")
    row(g, "CPU, main screen shown and connected (logo and pulse animating), % of one core", sc.get("cpu_percent"),
        "%", floor_cpu, "%",
        f"bare opaque widget of the logo's size ({floor.get('side_px', '—')} px square) repainting at the logo's "
        "frame rate, in a window of its own alongside", target=2.5, target_text="≤ 2.50 % and ≤ 2 × floor",
        ok=None if ratio is None else ratio <= 2,
        note=sc_note + "Xvfb paints in software: on a GPU-composited desktop the painting share is smaller.",
        why_missed="the floor paints one widget a frame; a frame of the screen paints the halo's square in the "
                   "logo's pass (twice the floor's pixels) and the part of the button that lies over the halo, "
                   "each copying cached pictures.")
    row(g, "CPU, window hidden (to the tray), % of one core", hid.get("cpu_percent"), "%", bare.get("cpu_percent"), "%",
        "bare window, idle", target=0.5, ratio_from_peer=False,
        why_missed="a timer keeps running while the window is hidden.")
    extra = ""
    if linked.get("rss_mb") and bare.get("rss_mb"):
        extra = (f" The same bare window from a program linked like App takes "
                 f"{linked['rss_mb']:.0f} MB: {linked['rss_mb'] - bare['rss_mb']:.0f} MB come from loading App and "
                 "the libraries it links alone.")
    top = cl.get("top_mappings_mb", {})
    if top:
        extra += " Largest resident mappings: " + ", ".join(
            f"{k} {v:.0f} MB" for k, v in sorted(top.items(), key=lambda kv: -kv[1])) + "."
    alone = cl.get("shown_connected_alone", sc)
    row(g, "Resident memory after start-up, main screen shown and connected, web view never opened",
        alone.get("rss_mb"), "MB", bare.get("rss_mb"), "MB", "bare Qt Widgets window", target=50,
        note="Hidden: " + fmt(hid.get("rss_mb"), "MB") + "." + extra,
        why_missed="something made at start-up that the main screen does not show (a font loaded for a text laid out "
        "but never drawn, widgets, pictures or caches): see the largest mappings against the linked-like-App peer.")
    busy = after.get("busiest_threads_percent", {})
    busy_text = ", ".join(f"\"{k}\" {v:.1f} %" for k, v in sorted(busy.items(), key=lambda kv: -kv[1]))
    helpers = ""
    if "payment_helpers_open" in cl:
        helpers = (" The payment view runs in a helper process of its own (koruvpn-payment) whose window is embedded "
                   "in the client's payment window, so the client never maps the web engine and its window never "
                   "changes its composition.")
    row(g, "CPU, main screen shown and connected after the payment view was opened once and closed, % of one core",
        after.get("cpu_percent"), "%", sc.get("cpu_percent"), "%", "same process before the view", target=3.0,
        note=("Busiest threads: " + busy_text + "." if busy_text else "") + helpers,
        why_missed="the same painting as before the view (see the row of the main screen shown and connected); "
        "\"llvmpipe\" among the busiest threads would mean the main window went through GL composition.")
    if "payment_helpers_open" in cl:
        row(g, "Processes of the payment helper left running after the payment view was closed",
            cl.get("payment_helpers_after"), "", target=0, target_text="0",
            note=f"{cl['payment_helpers_open']} while the view was open: the helper and the web engine's processes "
            "under it.",
            why_missed="a process of the helper's tree outlived the view.")
        if cl.get("payment_helpers_after") is not None:  # a count, not a measure
            rows[-1] = rows[-1][:2] + (str(cl["payment_helpers_after"]),) + rows[-1][3:]
    row(g, "Resident memory after the payment view was opened once and closed", after.get("rss_mb"), "MB",
        sc.get("rss_mb"), "MB", "same process before the view", note=(
            f"Plus {after.get('helpers_rss_mb', 0):.0f} MB in payment helper processes still running; "
            f"CPU then {after.get('cpu_percent', 0):.1f} % of one core; view object destroyed: "
            f"{'yes' if fp['client'].get('payment_view_destroyed') else 'no'}. No target (the 50-MB target holds "
            "before the web view is ever opened)."))
else:
    for f, t in (("CPU shown and connected", "≤ 3 %"), ("CPU hidden", "≤ 0.5 %"), ("Resident memory", "≤ 50 MB")):
        not_measured(g, f, "footprint", t)

hl = last_json("health_loopback")
if hl and hl.get("whole_ms"):
    row(g, f"Health test of {hl['entries']:,} catalogue entries, real time, loopback lookups and datagrams",
        hl["whole_ms"] / 1000, "s", hl["bound_ms"] / 1000, "s",
        f"{hl['batch_count']} batches × one batch of five alone ({hl['batch_ms_median']:.0f} ms)",
        target=1.02 * hl["bound_ms"] / 1000, target_text="≤ bound (+2 %)",
        note=f"{hl['healthy']} of {hl['entries']} healthy. Worst case, every lookup at its 3-s limit: "
        f"{hl['worst_case_bound_ms'] / 1000:.0f} s.",
        why_missed="batches do not follow each other at once; see health_loopback.log.")
else:
    not_measured(g, "Health test of 1,000 entries", "health_loopback", "≤ bound")

try:
    soak = json.load(open(os.path.join(OUT, "soak.json")))
except (OSError, ValueError):
    soak = None
if soak:
    def pair(key):
        return soak[key]["before"], soak[key]["after"]
    cf, sf = pair("client_fds"), pair("service_fds")
    ct, st = pair("client_threads"), pair("service_threads")
    cr, sr = pair("client_rss_kb"), pair("service_rss_kb")
    grown = max(cr[1] - cr[0], sr[1] - sr[0]) / 1024
    row(g, f"Soak: {soak['cycles']} connect/disconnect cycles and {soak['link_cuts']} link cuts while connected "
        "(engine + host + koruvpn-tunneld + wireguard-go): resident memory grown", grown, "MB", target=5.0,
        target_text="< 5 MB, descriptors, threads and wireguard-go ±2, namespace as before, every cycle verified",
        note=f"{soak['verified']} of {soak['cycles']} cycles verified, {soak['link_cuts_survived']} of "
        f"{soak['link_cuts']} cuts ridden out, {soak['seconds']:.0f} s. Client process (engine and host): "
        f"descriptors {cf[0]} → {cf[1]}, threads {ct[0]} → {ct[1]}, resident {cr[0] / 1024:.1f} → {cr[1] / 1024:.1f} MB. "
        f"koruvpn-tunneld: descriptors {sf[0]} → {sf[1]}, threads {st[0]} → {st[1]}, resident "
        f"{sr[0] / 1024:.1f} → {sr[1] / 1024:.1f} MB. wireguard-go processes {soak['wireguard_go_before']} → "
        f"{soak['wireguard_go_after']}; routes, rules, nftables tables and resolver file "
        + ("as before." if soak["namespace_restored"] else "**differ** from before."),
        why_missed="something grows with each cycle; see soak.log.",
        ok=(soak["verified"] == soak["cycles"] and soak["link_cuts_survived"] == soak["link_cuts"]
                      and soak["namespace_restored"] and abs(cf[1] - cf[0]) <= 2 and abs(sf[1] - sf[0]) <= 2
                      and abs(ct[1] - ct[0]) <= 2 and abs(st[1] - st[0]) <= 2
                      and abs(soak["wireguard_go_after"] - soak["wireguard_go_before"]) <= 2 and grown < 5.0))
else:
    not_measured(g, "Soak: connect/disconnect cycles and link cuts", "soak", "< 5 MB grown, nothing left behind")

# ---- Page --------------------------------------------------------------------


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def mem_total():
    try:
        for line in open("/proc/meminfo"):
            if line.startswith("MemTotal:"):
                return f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
    except OSError:
        pass
    return "unknown"


def git_head():
    try:
        return subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def load():
    try:
        return open("/proc/loadavg").read().split()[0]
    except OSError:
        return "unknown"


def old_report(path):
    """The rows of a report written by this script, by group, and its date and tree."""
    kept, group, date, tree = [], None, "unknown", "unknown"
    for line in open(path, encoding="utf-8").read().splitlines():
        if line.startswith("- Date: "):
            date = line[len("- Date: "):]
        elif line.startswith("- Tree: "):
            tree = line[len("- Tree: "):].split(";")[0]
        elif line.startswith("## In-process"):
            group = "in-process"
        elif line.startswith("## Whole-process"):
            group = "whole-process"
        elif line.startswith("## "):
            group = None
        elif group and line.startswith("| ") and not line.startswith("| Figure") and not line.startswith("|---"):
            cells = [c.strip().replace("\\|", "|") for c in re.split(r"(?<!\\)\|", line.strip()[1:-1])]
            if len(cells) == 7:
                target = cells[4][:-len(" (own)")] if cells[4].endswith(" (own)") else cells[4]
                kept.append((group, cells[0], cells[1], cells[2], cells[3], target, cells[5], cells[6]))
    return kept, date, tree


kept_from = None
if KEEP and os.path.exists(KEEP):
    # Measured rows replace the old ones of the same figure; rows of steps that
    # did not run this time stay as they were.
    old_rows, old_date, old_tree = old_report(KEEP)
    fresh = [r for r in rows if not (r[6] == "not measured" and "not run" in r[7])]
    by_figure = {r[1]: r for r in fresh}
    merged, used = [], set()
    for r in old_rows:
        if r[1] in by_figure:
            merged.append(by_figure[r[1]])
            used.add(r[1])
        else:
            merged.append(r)
    for r in fresh:
        if r[1] not in used:
            merged.append(r)
    rows = merged
    ran = sorted(f[:-len(".status")] for f in os.listdir(OUT) if f.endswith(".status"))
    kept_from = (old_date, old_tree, ran)

print("# Performance")
print()
print("Generated by `bench/run`; do not edit by hand.")
print()
print(f"- Date: {datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}")
print(f"- Machine: {os.cpu_count()} cores (nproc), {cpu_model()}, {mem_total()} memory, "
      f"Linux {platform.release()}; load average {load()} at the end of the run (a shared machine)")
print(f"- Tree: {git_head()}; build type RelWithDebInfo (the default preset)" + ("; **quick run**" if QUICK else ""))
print("- Raw results: `build/bench/bench-results/`")
if kept_from:
    print(f"- Only some steps were run this time (`bench/run --only {','.join(kept_from[2])}`); the other rows are "
          f"kept as the previous report had them (dated {kept_from[0]}, tree {kept_from[1]}).")
print()
print("Each figure stands beside its floor or peer, measured in the same run. Ratio = value / floor. "
      "Targets marked (own) are the project's own budgets for a building block; the whole-process "
      "targets are the product's.")
print()
missed = [r for r in rows if r[6].startswith("**missed")]
unmeasured = [r for r in rows if r[6] == "not measured"]
print(f"Summary: {sum(1 for r in rows if r[6] == 'met')} met, {len(missed)} missed, {len(unmeasured)} not measured.")
print()
for group in ("in-process", "whole-process"):
    print(f"## {'In-process (Google Benchmark, median of repetitions)' if group == 'in-process' else 'Whole-process'}")
    print()
    print("| Figure | Value | Floor / peer (same run) | Ratio | Target | Result | Notes |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        if r[0] != group:
            continue
        target = r[5] + (" (own)" if group == "in-process" and r[5] != "—" else "")
        cells = [r[1], r[2], r[3], r[4], target, r[6], r[7]]
        print("| " + " | ".join(str(c).replace("|", "\\|").replace("\n", " ") for c in cells) + " |")
    print()
if missed:
    print("## Missed targets")
    print()
    for r in missed:
        print(f"- {r[1]}: {r[2]} against {r[5]}, {r[6].replace('**', '')}. {r[7]}")
    print()
print("## How the figures are taken")
print()
print("- In-process: `bench/*_bench.cpp` (Google Benchmark), median real time of the repetitions.")
print("- connect → connected and \"getStats\": `bench/harness/engine_on_bed.cpp`. The engine, the host's channels and "
      "VpnManager run in one process; koruvpn-tunneld and its wireguard-go device run in the test bed's client "
      "namespace against the bed's WireGuard server, which sends 512-byte datagrams to the client's tunnel address "
      "every 50 ms (on the quiet bed it sends nothing, and the process moves into the client namespace so that the "
      "engine's own requests go through the tunnel). The floor's device bring-up is wireguard-go, `wg set` and the `ip` address, link, route and rule "
      "steps the service performs, run by hand in the same namespace.")
print("- koruvpn-tunneld at its socket: `bench/tunneld_bench.sh`.")
print("- A week connected: `tests/sim/vpn_provider_days_test.cpp` (the sim test itself), heap in use from mallinfo2 "
      "after the first day and its largest growth at the end of the six days after.")
print("- Soak: `tests/e2e/soak_e2e_test.cpp` in its long form (the test command runs 20 cycles and 5 cuts): the engine "
      "(clock twice as fast), the host's channels, VpnManager, koruvpn-tunneld and wireguard-go in the bed's client "
      "namespace, the client sending datagrams through the tunnel; each cut takes the client's link down for 0.4 s, "
      "under the loss debounce. Descriptors, threads and resident memory (VmRSS) of the client process and the "
      "service after the first cycle and after the last; the namespace against its state before the first connect.")
print("- First frame: `bench/harness/first_frame.cpp` runs the host's own start (application, delegate, main window "
      "loading App) under Xvfb and stamps the monotonic clock once the splash's first paint has been flushed; the "
      "parent takes the clock before it starts the process.")
print("- Footprint: `bench/harness/footprint.cpp` — App's main screen on the real state holder and engine, the host's "
      "channels, VpnManager and its 1-s statistics timer on the simulated tunnel, under Xvfb; CPU from getrusage over "
      "the window, resident memory from /proc (VmRSS). Peers: `bench/harness/bare_window.cpp` and the same window "
      "from the footprint program; the floor of the animated screen is that window with one opaque widget of the "
      "logo's size that fills itself on every frame of the logo's ticker (`bench_footprint --frame-floor`), run "
      "alongside the shown screen over the same seconds.")
print("- A flow's await: `bench/flow_await_bench.cpp`, 1,000 awaits of a task that is ready at once per run, with and "
      "without the ticket's check.")
print("- Health test: `bench/harness/health_loopback.cpp` (real scheduler, Qt name lookups and datagrams, loopback "
      "only) and `bench/health_bench.cpp` (virtual time).")
