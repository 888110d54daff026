#!/usr/bin/python3
"""Draws the comparison table of bench/compare as an SVG bar chart.

Usage: bench/chart.py TABLE.json OUT.svg

TABLE.json holds {"title": text, "relays": [names], "rows": [{"label": text,
"higher": bool, "values": {relay: number}}]}. Each workload is a group of bars,
one per relay, showing the relay's figure relative to the direct path, turned
so that higher is always better (for a lower-is-better figure, direct / value).
Rows without a direct figure are left out. Needs Debian's python3-matplotlib.
"""

import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    src, out = sys.argv[1], sys.argv[2]
    with open(src) as f:
        table = json.load(f)
    relays = [r for r in table["relays"] if r != "direct"]
    rows = [r for r in table["rows"] if r["values"].get("direct")]
    labels = [r["label"] for r in rows]

    def relative(row, relay):
        v, d = row["values"].get(relay), row["values"]["direct"]
        if not v:
            return 0.0
        return v / d if row["higher"] else d / v

    width = 0.8 / max(len(relays), 1)
    # Wide enough for the bars, narrow enough to read on a page.
    fig, ax = plt.subplots(figsize=(min(16, max(8, 0.9 * len(rows) * max(len(relays), 1) ** 0.5 + 4)), 6))
    for i, relay in enumerate(relays):
        xs = [j + (i - (len(relays) - 1) / 2) * width for j in range(len(rows))]
        ax.bar(xs, [relative(r, relay) for r in rows], width, label=relay)
    ax.axhline(1.0, color="black", linewidth=0.8, linestyle="--")
    ax.set_xticks(range(len(rows)))
    ax.set_xticklabels(labels, rotation=35, ha="right", fontsize=8)
    ax.set_ylabel("relative to direct (1.0 = no relay; higher is better)")
    ax.set_title(table.get("title", ""), fontsize=10)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(out, format="svg" if out.endswith(".svg") else None)


if __name__ == "__main__":
    main()
