#!/usr/bin/python3
"""table.py RESULTS_DIR -> markdown: the one table of a run (every measurement a row; ours, the
old build, the peers and the floors side by side), then our figures against the floors and the
peers with the targets.

Ratios are medians of per-round ratios (the proxy's figure over direct's, or over the floor's,
taken in the same round); absolute figures are medians over the rounds."""
import collections
import glob
import os
import statistics as st
import sys

D = sys.argv[1]

COLS = [  # (key, heading)
    ("ours-http", "ours HTTP"), ("ours-socks", "ours SOCKS5"),
    ("ourslog-http", "ours HTTP, log on"), ("ourslog-socks", "ours SOCKS5, log on"),
    ("old-http", "old HTTP"), ("old-socks", "old SOCKS5"),
    ("tinyproxy", "tinyproxy"), ("squid", "squid"), ("microsocks", "microsocks"),
    ("dante", "dante"), ("socat", "socat relay"),
    ("relay-http", "C relay, CONNECT"), ("relay-socks", "C relay, SOCKS5"),
    ("splice-http", "C splice relay, CONNECT"), ("splice-socks", "C splice relay, SOCKS5"),
    ("floor-http", "C floor, HTTP"), ("floor-socks", "C floor, SOCKS5"),
]
PEERS = ["tinyproxy", "squid", "microsocks", "dante", "socat"]
OURS = ["ours-http", "ours-socks", "ourslog-http", "ourslog-socks"]


def num(x):
    try:
        v = float(x)
    except (TypeError, ValueError):
        return None
    return v if v == v else None


def load(prefix):
    """Rows of the newest results file of that kind, as dicts; [] when absent."""
    files = sorted(glob.glob(os.path.join(D, f"{prefix}-*.tsv")))
    if not files:
        return []
    lines = [l.rstrip("\n").split("\t") for l in open(files[-1]) if l.strip()]
    return [dict(zip(lines[0], l)) for l in lines[1:]]


class Series:
    """Per-round values of one measurement, by name."""

    def __init__(self, rows, col, where=lambda r: True, rename=lambda n: n):
        self.v = collections.defaultdict(dict)
        for r in rows:
            if where(r) and num(r.get(col)) is not None and num(r.get(col)) > 0:
                self.v[rename(r["name"])][r["run"]] = num(r[col])

    def median(self, name):
        vals = list(self.v.get(name, {}).values())
        return st.median(vals) if vals else None

    def rounds(self, name, base):
        a, b = self.v.get(name, {}), self.v.get(base, {})
        return [a[k] / b[k] for k in sorted(a, key=int) if k in b]

    def ratio(self, name, base):
        a, b = self.v.get(name, {}), self.v.get(base, {})
        rs = [a[k] / b[k] for k in a if k in b]
        return (st.median(rs), min(rs), max(rs)) if rs else None


def fmt(x, digits=2):
    if x is None:
        return "–"
    if isinstance(x, tuple):
        return f"{x[0]:.{digits}f}"
    return f"{x:.{digits}f}" if abs(x) < 100 else f"{x:.0f}"


thr = load("throughput-down")
thr_up = load("throughput-up")
http = load("http")
hs = load("handshake")
h2 = load("h2")
mem = load("memory")
start = load("startup")
loadrun = load("load")

ROWS = []  # (label, direct text, {col: text}, series or None, higher_is_better)


def ratio_row(label, series, unit, scale=1.0, digits=2):
    d = series.median("direct")
    cells = {k: fmt(series.ratio(k, "direct")) for k, _ in COLS}
    ROWS.append((label, f"{d * scale:.{digits}f} {unit}" if d else "–", cells))


thr_s = Series(thr, "GBps")
ratio_row("tunnel throughput, one stream, download (ratio to direct)", thr_s, "GB/s")
thr_us = Series(thr_up, "GBps")
ratio_row("tunnel throughput, one stream, upload", thr_us, "GB/s")
H2 = dict(where=lambda r: r["name"] == "direct" or r["name"].endswith("-h2"),
          rename=lambda n: n.replace("-h2", "-http"))
thr_h2 = Series(thr, "GBps", **H2)
ratio_row("tunnel throughput, one HTTP/2 CONNECT stream, download", thr_h2, "GB/s")
thr_h2u = Series(thr_up, "GBps", **H2)
ratio_row("tunnel throughput, one HTTP/2 CONNECT stream, upload", thr_h2u, "GB/s")
get = {c: Series(http, "req_per_s", lambda r, c=c: r["conc"] == c) for c in ("1", "32")}
for c in ("1", "32"):
    ratio_row(f"plain GET 100 B, fresh upstream connection, {c} client{'s' if c != '1' else ''} (ab)",
              get[c], "req/s", digits=0)
setup = {c: Series(hs, "ops_per_s", lambda r, c=c: r["conc"] == c) for c in ("1", "32")}
for c in ("1", "32"):
    ratio_row(f"tunnel set-up, {c} client{'s' if c != '1' else ''}", setup[c], "per s", digits=0)

for proto, label in (("h2", "HTTP/2 GETs, prior knowledge (h2load -c10 -m10)"),
                     ("h1", "HTTP/1.1 GETs, keep-alive, pipelined (h2load --h1 -c10 -m10)")):
    s = Series(h2, "req_per_s", lambda r, p=proto: r["name"] == "direct" or r["name"].endswith("/" + p),
               lambda n: n.split("/")[0])
    ratio_row(label + " (ratio to h1 direct)", s, "req/s", digits=0)


def abs_row(label, series, digits=1, cols=None):
    cells = {k: fmt(series.median(k), digits) for k, _ in COLS if cols is None or k in cols}
    ROWS.append((label, "", cells))


abs_row("proxy CPU per GB relayed, download (s)", Series(thr, "proxy_cpu_s_per_GB"), 2)
abs_row("proxy CPU per GB relayed, HTTP/2 CONNECT stream, download / upload (s)",
        Series(thr, "proxy_cpu_s_per_GB", **H2), 2)
ROWS[-1] = (ROWS[-1][0], "", {k: v + " / " + fmt(Series(thr_up, "proxy_cpu_s_per_GB", **H2).median(k))
                              for k, v in ROWS[-1][2].items() if v != "–"})
abs_row("proxy CPU per GET, 32 clients (µs)", Series(http, "proxy_cpu_us_per_req", lambda r: r["conc"] == "32"), 0)
abs_row("proxy CPU per tunnel set-up, 32 clients (µs)", Series(hs, "proxy_cpu_us_per_op", lambda r: r["conc"] == "32"), 0)
abs_row("idle RSS, fresh process (KiB)", Series(mem, "idle_rss_kib"), 0)
abs_row("RSS per idle tunnel, 1000 open (KiB)", Series(mem, "rss_kib_per_tunnel"), 1)

# Start-up: by process; ours and old under their HTTP columns.
STARTNAME = {"ours": "ours-http", "ourslog": "ourslog-http", "old": "old-http", "tinyproxy": "tinyproxy",
             "squid": "squid", "microsocks": "microsocks", "danted": "dante", "floorproxy": "floor-http",
             "c-listener": "c-listener", "c-line": "c-line"}
start_s = Series(start, "ms", rename=lambda n: STARTNAME.get(n, n))
ready_by_line = {"ours-http", "ourslog-http", "old-http"}
cells = {}
for k, _ in COLS:
    m = start_s.median(k)
    if m is None:
        continue
    floor = "c-line" if k in ready_by_line else "c-listener"
    r = start_s.ratio(k, floor)
    cells[k] = f"{m:.1f} ms ({fmt(r)})"
fl = start_s.median("c-listener"), start_s.median("c-line")
ROWS.append(("start-up to ready (ms; ratio to the C listener)",
             f"C: {fmt(fl[0], 1)} / {fmt(fl[1], 1)} ms", cells))

cells = {}
for r in loadrun:
    k = r["name"] + "-http"
    cells[k] = (f"{r['errors']} errors of {r['ops']}, fds {r['fds_before']}→{r['fds_after']}, "
                f"RSS {r['rss_kib_before']}→{r['rss_kib_after']} KiB")
if cells:
    ROWS.append(("load: CONNECT + SOCKS5 + GET, 200 at a time", "", cells))

used = [(k, h) for k, h in COLS if any(k in c and c[k] != "–" for _, _, c in ROWS)]
print("| measurement | direct | " + " | ".join(h for _, h in used) + " |")
print("|---|---|" + "---|" * len(used))
for label, d, cells in ROWS:
    print(f"| {label} | {d} | " + " | ".join(cells.get(k, "") for k, _ in used) + " |")

# Targets: ours against the matching floor and against the best peer of each row.
print()
print("| row | ours: ratio to direct (per round) | vs C floor (target) | best peer | ahead of every peer |")
print("|---|---|---|---|---|")


def target(label, series, ours, floor, need, peers):
    r = series.ratio(ours, floor) if floor else None
    mine = series.ratio(ours, "direct")
    best = max(((series.ratio(p, "direct"), p) for p in peers if series.ratio(p, "direct")),
               default=(None, None), key=lambda t: t[0][0])
    ahead = "–" if best[0] is None or mine is None else ("yes" if mine[0] > best[0][0] else "NO")
    met = "–" if r is None else f"{r[0]:.2f} (rounds {r[1]:.2f}-{r[2]:.2f}; ≥{need}: {'met' if r[0] >= need else 'MISSED'})"
    per = " ".join(f"{x:.2f}" for x in series.rounds(ours, "direct"))
    print(f"| {label}, {ours} | {fmt(mine)} ({per}) | {met} | "
          f"{'–' if best[1] is None else f'{best[1]} {best[0][0]:.2f}'} | {ahead} |")


for ours in OURS:
    kind = ours.split("-")[1]
    for label, ser in (("download", thr_s), ("upload", thr_us)):
        target(f"tunnel throughput, {label} (copy relay)", ser, ours, f"relay-{kind}", 0.95, PEERS)
        target(f"tunnel throughput, {label} (splice relay)", ser, ours, f"splice-{kind}", 0.95, PEERS)
for c in ("1", "32"):
    for ours in OURS:
        kind = ours.split("-")[1]
        target(f"set-up, {c} client(s)", setup[c], ours, f"floor-{kind}", 0.9, PEERS)
for c in ("1", "32"):
    for ours in ("ours-http", "ourslog-http"):
        target(f"GET, {c} client(s)", get[c], ours, "floor-http", 0.9, PEERS)
for ours in ("old-http", "old-socks"):
    kind = ours.split("-")[1]
    target("old build: tunnel throughput, download (copy relay)", thr_s, ours, f"relay-{kind}", 0.95, PEERS)
    target("old build: tunnel throughput, download (splice relay)", thr_s, ours, f"splice-{kind}", 0.95, PEERS)
    for c in ("1", "32"):
        target(f"old build: set-up, {c} client(s)", setup[c], ours, f"floor-{kind}", 0.9, PEERS)
for c in ("1", "32"):
    target(f"old build: GET, {c} client(s)", get[c], "old-http", "floor-http", 0.9, PEERS)

# The rework: this build against the old one, per round.
print()
print("| row | this build / old build, HTTP port | SOCKS5 port |")
print("|---|---|---|")
for label, ser in (("tunnel throughput, download", thr_s), ("tunnel throughput, upload", thr_us),
                   ("HTTP/2 CONNECT stream, download", thr_h2), ("HTTP/2 CONNECT stream, upload", thr_h2u),
                   ("GET, 1 client", get["1"]), ("GET, 32 clients", get["32"]),
                   ("set-up, 1 client", setup["1"]), ("set-up, 32 clients", setup["32"])):
    cells = []
    for kind in ("http", "socks"):
        r = ser.ratio(f"ours-{kind}", f"old-{kind}")
        cells.append("–" if r is None else f"{r[0]:.2f} (rounds {r[1]:.2f}-{r[2]:.2f})")
    print(f"| {label} | " + " | ".join(cells) + " |")
