#!/usr/bin/env python3
"""Draws the installation time against the link rate from a run of bench/run-stream-bench.sh.

usage: plot-install-rates.py [--output FILE.svg | --docs] [--markdown] RESULTS.tsv

RESULTS.tsv holds a row per timed run, "LINK CASE<TAB>TOOL<TAB>RUN<TAB>wall<TAB>cpu<TAB>maxrss",
and "#" lines: "# link<TAB>LINK<TAB>bits per second or -<TAB>measured bits per second",
"# subject: ..." and "# machine: ...". One SVG, written here without any package: a panel per
case (into an empty folder, over an earlier release), the links along x from the slowest to
the loopback (each with the rate curl measured on it), the median wall time on a logarithmic y
axis, a line for the installer, curl + bsdtar with and without the sync after it, and curl alone
(the floor: the download by itself). It goes beside RESULTS.tsv (the same name, .svg), to FILE
with --output, or to docs/install-rates.svg with --docs. --markdown also prints the medians and
the installer's ratios to its peers as a Markdown table.
"""

import argparse
import math
import os
import statistics
import sys
from xml.sax.saxutils import escape

SUBJECT = "hollyvane-setup"
# Tool, legend, colour, dash pattern, marker.
SERIES = [
    (SUBJECT, "installer (hollyvane-setup)", "#1f5fa8", None, "circle"),
    ("curl + bsdtar", "curl + bsdtar", "#d9681b", None, "square"),
    ("curl + bsdtar + sync", "curl + bsdtar + sync", "#d9681b", "7 4", "hollow"),
    ("curl", "curl alone (the floor)", "#666666", "2 4", "triangle"),
]
CASES = {"empty": "into an empty folder", "existing": "over an earlier release"}
UNITS = [(1e9, "Gbit/s"), (1e6, "Mbit/s"), (1e3, "kbit/s")]



def repository_path(path):
    """A program named by its path in the repository (build/app/hollyvane-setup), never by where
    the machine that drew the plot keeps its checkout."""
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    absolute = os.path.abspath(path)
    if absolute.startswith(top + os.sep):
        return os.path.relpath(absolute, top)
    parts = absolute.split(os.sep)
    return os.sep.join(parts[parts.index("build"):]) if "build" in parts else os.path.basename(absolute)

def rate_text(bits):
    for scale, unit in UNITS:
        if bits >= scale:
            return "%g %s" % (float("%.3g" % (bits / scale)), unit)
    return "%d bit/s" % bits


def read(path):
    runs, rates, notes = {}, {}, {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("# link\t"):
                _, link, bits, measured = line.split("\t")
                rates[link] = (None if bits == "-" else float(bits), float(measured))
            elif line.startswith("# ") and ": " in line:
                key, value = line[2:].split(": ", 1)
                notes[key] = value
            elif line.strip() and not line.startswith("#"):
                group, tool, _run, wall, _cpu, _rss = line.split("\t")
                link, case = group.split(" ")
                runs.setdefault((link, case, tool), []).append(float(wall))
    return runs, rates, notes


def link_order(links, rates):
    # Slowest first, the loopback (or any link without a rate) last.
    def key(link):
        bits = rates.get(link, (None, 0))[0]
        return (bits is None, bits or 0, link)

    return sorted(links, key=key)


def markdown(medians, links, cases):
    peers = [tool for tool, *_ in SERIES[1:]]
    print("| link | case | %s | %s |" % (" | ".join([SUBJECT] + peers),
                                         " | ".join("installer / %s" % (p if p == "curl" else "(%s)" % p) for p in peers)))
    print("|---|---|" + "---:|" * (1 + 2 * len(peers)))
    for link in links:
        for case in cases:
            subject = medians.get((link, case, SUBJECT))
            cells = ["%.2f" % medians[(link, case, t)] if (link, case, t) in medians else "—" for t in [SUBJECT] + peers]
            ratios = ["%.2f" % (subject / medians[(link, case, p)])
                      if subject is not None and medians.get((link, case, p)) else "—" for p in peers]
            print("| %s | %s | %s |" % (link, case, " | ".join(cells + ratios)))


def ticks(low, high):
    values = []
    exponent = math.floor(math.log10(low))
    while True:
        for mantissa in (1, 2, 5):
            value = mantissa * 10 ** exponent
            if value > high:
                return values
            if value >= low:
                values.append(value)
        exponent += 1


def marker(shape, x, y, colour):
    if shape == "circle":
        return '<circle cx="%.1f" cy="%.1f" r="4.5" fill="%s"/>' % (x, y, colour)
    if shape == "square":
        return '<rect x="%.1f" y="%.1f" width="8" height="8" fill="%s"/>' % (x - 4, y - 4, colour)
    if shape == "hollow":
        return '<rect x="%.1f" y="%.1f" width="8" height="8" fill="white" stroke="%s" stroke-width="1.5"/>' % (
            x - 4, y - 4, colour)
    return '<path d="M%.1f %.1f l5 8.5 h-10 z" fill="%s"/>' % (x, y - 5.5, colour)


def svg(medians, links, cases, rates, notes, counts):
    width, height = 980, 540
    top, bottom, left, gap, right = 116, 120, 78, 70, 24
    panel = (width - left - right - gap * (len(cases) - 1)) / len(cases)
    plot_height = height - top - bottom
    values = list(medians.values())
    low, high = min(values) / 1.4, max(values) * 1.8
    log_low, log_high = math.log10(low), math.log10(high)

    def y_at(value):
        return top + plot_height * (log_high - math.log10(value)) / (log_high - log_low)

    def x_at(index, origin):
        return origin + panel * (index + 0.5) / len(links)

    runs = "%d run%s" % (max(counts), "" if max(counts) == 1 else "s") if min(counts) == max(counts) else \
        "%d to %d runs" % (min(counts), max(counts))
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'font-family="DejaVu Sans, Arial, sans-serif" font-size="13">' % (width, height, width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="28" font-size="18" font-weight="bold">Installing P1 (%s) against the link rate</text>'
           % (left, "184 MB package, 249 MB unpacked"),
           '<text x="%d" y="50" fill="#444">Update mode, the package with its item table. Median wall time of %s: '
           'the installer to its record written, the peers to their end</text>' % (left, escape(runs))]
    if "machine" in notes:
        out.append('<text x="%d" y="70" fill="#666" font-size="11">%s</text>' % (left, escape(notes["machine"])))
    if "subject" in notes:
        out.append('<text x="%d" y="84" fill="#666" font-size="11">installer: %s</text>'
                   % (left, escape(repository_path(notes["subject"]))))

    for number, case in enumerate(cases):
        origin = left + number * (panel + gap)
        out.append('<text x="%.1f" y="%d" text-anchor="middle" font-weight="bold">%s</text>'
                   % (origin + panel / 2, top - 8, escape(CASES.get(case, case))))
        for value in ticks(low, high):
            y = y_at(value)
            out.append('<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="#e3e3e3"/>' % (origin, origin + panel, y, y))
            out.append('<text x="%.1f" y="%.1f" text-anchor="end" fill="#444">%g s</text>' % (origin - 6, y + 4, value))
        out.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="none" stroke="#999"/>'
                   % (origin, top, panel, plot_height))
        for index, link in enumerate(links):
            x = x_at(index, origin)
            bits, measured = rates.get(link, (None, None))
            name = rate_text(bits) if bits else link
            out.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>' % (x, top + plot_height + 18, escape(name)))
            if measured:
                out.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#666" font-size="11">curl: %s</text>'
                           % (x, top + plot_height + 33, rate_text(measured)))
        labels = []
        for tool, _legend, colour, dash, shape in SERIES:
            points = [(x_at(i, origin), y_at(medians[(link, case, tool)]), medians[(link, case, tool)], link)
                      for i, link in enumerate(links) if (link, case, tool) in medians]
            if len(points) > 1:
                out.append('<polyline points="%s" fill="none" stroke="%s" stroke-width="%s"%s/>' % (
                    " ".join("%.1f,%.1f" % (x, y) for x, y, _, _ in points), colour,
                    "2.5" if tool == SUBJECT else "1.8", ' stroke-dasharray="%s"' % dash if dash else ""))
            for x, y, value, link in points:
                out.append(marker(shape, x, y, colour))
                if tool == SUBJECT:
                    floor = medians.get((link, case, "curl"))
                    label = "%.2f s" % value + (" = %.2f × curl" % (value / floor) if floor else "")
                    labels.append('<text x="%.1f" y="%.1f" fill="%s" font-size="12" text-anchor="middle" stroke="white" '
                                  'stroke-width="4" paint-order="stroke">%s</text>' % (x, y - 11, colour, escape(label)))
        # Above every line.
        out += labels
        out.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#444">link</text>'
                   % (origin + panel / 2, top + plot_height + 52))
    out.append('<text transform="translate(18 %.1f) rotate(-90)" text-anchor="middle" fill="#444">'
               'installation time (s, log scale)</text>' % (top + plot_height / 2))

    x = left
    legend_y = height - 26
    for _tool, legend, colour, dash, shape in SERIES:
        out.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="%s" stroke-width="2.2"%s/>' % (
            x, x + 34, legend_y, legend_y, colour, ' stroke-dasharray="%s"' % dash if dash else ""))
        out.append(marker(shape, x + 17, legend_y, colour))
        out.append('<text x="%d" y="%d">%s</text>' % (x + 42, legend_y + 4, escape(legend)))
        x += 58 + 7.2 * len(legend)
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description="Installation time against the link rate, as an SVG.")
    parser.add_argument("results")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--output", help="the SVG file (default: beside RESULTS, .svg)")
    where.add_argument("--docs", action="store_true", help="write docs/install-rates.svg")
    parser.add_argument("--markdown", action="store_true", help="print the medians and ratios as a table")
    args = parser.parse_args()

    runs, rates, notes = read(args.results)
    if not runs:
        sys.exit("plot-install-rates: no timed runs in %s" % args.results)
    medians = {key: statistics.median(walls) for key, walls in runs.items()}
    links = link_order({link for link, _, _ in runs}, rates)
    cases = [case for case in CASES if any(key[1] == case for key in runs)]
    cases += sorted({case for _, case, _ in runs} - set(cases))
    if args.markdown:
        markdown(medians, links, cases)

    if args.docs:
        output = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs", "install-rates.svg")
    else:
        output = args.output or os.path.splitext(args.results)[0] + ".svg"
    with open(output, "w", encoding="utf-8") as f:
        f.write(svg(medians, links, cases, rates, notes, [len(walls) for walls in runs.values()]))
    print("\nplot: %s" % output if args.markdown else output)


if __name__ == "__main__":
    main()
