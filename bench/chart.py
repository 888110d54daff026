#!/usr/bin/python3
"""Draws the comparison table of bench/compare as an SVG chart.

Usage: bench/chart.py TABLE.json OUT.svg

TABLE.json holds {"title": text, "relays": [names], "peers": [names],
"rows": [{"label": text, "higher": bool, "values": {relay: median},
"low": {relay: min}, "high": {relay: max}}]}; "low" and "high" (the range
over the rounds, whose width the spread table prints) and "peers" may be
missing. Three panels, each figure drawn the way it reads:

- rates and throughputs (higher is better): each relay's median as a ratio
  to the direct path's, so that 1.0 is no relay;
- latencies (rows labelled "(ms)"; lower is better): milliseconds as
  measured, direct included, on a logarithmic scale;
- the other lower-is-better figures (time to open idle connections, memory
  per connection, CPU per GB): as measured, in the unit the row names, on a
  logarithmic scale since their units differ.

Error bars span the lowest to the highest figure of the rounds. Peers named
in "peers" but absent from "relays" are named in the title as not run.
Needs Debian's python3-matplotlib.
"""

import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def panels(rows):
    """Splits the rows into (rates, latencies, costs)."""
    rates = [r for r in rows if r["higher"]]
    latencies = [r for r in rows if not r["higher"] and "(ms)" in r["label"]]
    costs = [r for r in rows if not r["higher"] and "(ms)" not in r["label"]]
    return rates, latencies, costs


def bars(ax, rows, relays, colors, scale):
    """Draws one group of bars per row, one bar per relay. scale(row, value)
    gives the bar height for a figure, None when it can't be drawn."""
    width = 0.8 / max(len(relays), 1)
    for i, relay in enumerate(relays):
        xs, ys, lo, hi = [], [], [], []
        for j, row in enumerate(rows):
            v = scale(row, row["values"].get(relay))
            if v is None:
                continue
            low = scale(row, row.get("low", {}).get(relay)) or v
            high = scale(row, row.get("high", {}).get(relay)) or v
            xs.append(j + (i - (len(relays) - 1) / 2) * width)
            ys.append(v)
            lo.append(max(v - low, 0.0))
            hi.append(max(high - v, 0.0))
        if xs:
            ax.bar(xs, ys, width, yerr=[lo, hi], capsize=1.5, error_kw={"elinewidth": 0.7},
                   color=colors[relay], label=relay)
    ax.set_xticks(range(len(rows)))
    ax.set_xticklabels([r["label"] for r in rows], rotation=30, ha="right", fontsize=7)
    ax.tick_params(axis="y", labelsize=7)


def main():
    src, out = sys.argv[1], sys.argv[2]
    with open(src) as f:
        table = json.load(f)
    relays = table["relays"]
    cmap = plt.get_cmap("tab10" if len(relays) <= 10 else "tab20")
    colors = {r: cmap(i % cmap.N) for i, r in enumerate(relays)}
    rates, latencies, costs = panels(table["rows"])
    # Ratios need the direct figure; rows without one have nothing to compare to.
    rates = [r for r in rates if r["values"].get("direct")]
    others = [r for r in relays if r != "direct"]

    def ratio(row, v):
        return v / row["values"]["direct"] if v else None

    def measured(row, v):
        return v if v else None

    drawn = [p for p in (rates, latencies, costs) if p]
    if not drawn:
        sys.exit("chart.py: no figures to draw")
    widths = [max(len(p), 2) for p in drawn]
    fig, axes = plt.subplots(1, len(drawn), figsize=(min(16, 4 + 0.55 * sum(widths) * max(len(relays), 1) ** 0.5), 6),
                             gridspec_kw={"width_ratios": widths}, squeeze=False)
    axes = list(axes[0])
    if rates:
        ax = axes.pop(0)
        bars(ax, rates, others, colors, ratio)
        ax.axhline(1.0, color="black", linewidth=0.8, linestyle="--")
        ax.set_ylabel("median relative to direct (1.0 = no relay)", fontsize=8)
        ax.set_title("rates: higher is better", fontsize=9)
    if latencies:
        ax = axes.pop(0)
        bars(ax, latencies, relays, colors, measured)
        ax.set_yscale("log")  # keep-alive p99s and single-client p50s differ a hundredfold
        ax.set_ylabel("latency, ms (log scale)", fontsize=8)
        ax.set_title("latency: lower is better", fontsize=9)
    if costs:
        ax = axes.pop(0)
        bars(ax, costs, relays, colors, measured)
        ax.set_yscale("log")
        ax.set_ylabel("as measured, in the row's unit (log scale)", fontsize=8)
        ax.set_title("costs: lower is better", fontsize=9)

    title = table.get("title", "")
    missing = [p for p in table.get("peers", []) if p not in relays]
    if missing:
        title += f" Not run: {', '.join(missing)}."
    title += " Bars: medians; whiskers: lowest to highest of the rounds."
    fig.suptitle(title, fontsize=9)
    handles, labels = [], []
    for ax in fig.axes:
        for h, l in zip(*ax.get_legend_handles_labels()):
            if l not in labels:
                handles.append(h)
                labels.append(l)
    order = sorted(range(len(labels)), key=lambda i: relays.index(labels[i]))
    fig.legend([handles[i] for i in order], [labels[i] for i in order], loc="lower center",
               ncol=min(len(labels), 10), fontsize=8, frameon=False)
    fig.tight_layout(rect=(0, 0.05, 1, 0.95))
    fig.savefig(out, format="svg" if out.endswith(".svg") else None, metadata={"Date": None})


if __name__ == "__main__":
    main()
