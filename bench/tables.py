#!/usr/bin/env python3
"""Turns item_bench's JSON output (and the Windows timing table, when given)
into the generated part of bench/README.md, between its two markers."""
import json
import re
import sys

BEGIN = "<!-- begin: tables made by bench/run.sh -->"
END = "<!-- end: tables made by bench/run.sh -->"


def size_name(n):
    if n >= 1 << 20:
        return f"{n >> 20} MiB"
    if n >= 1024:
        return f"{n >> 10} KiB"
    return f"{n} B"


def fmt(us):
    if us is None:
        return ""
    if us >= 100:
        return f"{us:,.0f}"
    if us >= 10:
        return f"{us:.1f}"
    return f"{us:.2f}"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return ""
    r = a / b
    return f"{r:.2f}x" if r < 10 else f"{r:.0f}x"


def main():
    data = json.load(open(sys.argv[1]))
    windows = open(sys.argv[3]).read().strip() if len(sys.argv) > 3 else ""
    rows = {}
    peak = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            continue
        m = re.match(r"(BM_\w+)/bytes:(\d+)/items:(\d+)", b["name"])
        if b["name"].startswith("BM_PeakMemory"):
            peak = b
            continue
        if not m:
            continue
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        rows[(m.group(1), int(m.group(2)), int(m.group(3)))] = (
            b["real_time"] * scale)
    keys = sorted({(s, i) for (_, s, i) in rows})
    out = [BEGIN, ""]
    for title, ours, peer, floor in [
        ("Put (every put changes the value)", "BM_Put", "BM_SqlitePut",
         "BM_FloorPut"),
        ("Get from an unchanged session file", "BM_Get", "BM_SqliteGet",
         "BM_FloorGet"),
        ("First get after another process's put", "BM_GetAfterOther",
         "BM_SqliteGetAfterOther", "BM_FloorGetAfterOther"),
        ("First get after the same process's put", "BM_GetAfterOwn",
         "BM_SqliteGetAfterOwn", None),
    ]:
        out += [f"**{title}**, µs per call (lower is better, and so is a "
                "lower ratio):", "",
                "| item | items in session | ours | SQLite | floor "
                "| ours / SQLite | ours / floor |",
                "|---|---|---|---|---|---|---|"]
        for s, i in keys:
            o = rows.get((ours, s, i))
            p = rows.get((peer, s, i))
            f = rows.get((floor, s, i)) if floor else None
            if o is None and p is None and f is None:
                continue
            out.append(f"| {size_name(s)} | {i:,} | {fmt(o)} | {fmt(p)} | "
                       f"{fmt(f)} | {ratio(o, p)} | {ratio(o, f)} |")
        out.append("")
    same = [(s, i) for (n, s, i) in rows if n == "BM_PutSame"]
    if same:
        out += ["**Put of the value already stored** (the shortcut that "
                "writes nothing), 10-item session, µs per call:", "",
                "| item | ours | changing put, same session | ratio |",
                "|---|---|---|---|"]
        for s, i in sorted(same):
            o = rows[("BM_PutSame", s, i)]
            c = rows.get(("BM_Put", s, i))
            out.append(f"| {size_name(s)} | {fmt(o)} | {fmt(c)} | "
                       f"{ratio(o, c)} |")
        out.append("")
    if peak:
        out += ["**Peak memory** of one call with a 16 MiB item, each in a "
                "fresh process, above the process's size before the call: "
                f"put {peak.get('put_x_item', 0):.2f}x the item's size, "
                f"get {peak.get('get_x_item', 0):.2f}x (the delivered "
                "buffer included).", ""]
    if windows:
        out += ["**Windows target under Wine**, put + get of one item in a "
                "10-item session (medians of the rounds):", "", windows, ""]
    out.append(END)
    readme = open(sys.argv[2]).read()
    a = readme.index(BEGIN)
    b = readme.index(END) + len(END)
    open(sys.argv[2], "w").write(readme[:a] + "\n".join(out) + readme[b:])


if __name__ == "__main__":
    main()
