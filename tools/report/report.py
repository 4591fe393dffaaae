#!/usr/bin/python3
"""Pictures and tables from Varnhold JSON reports.

  report.py plot REPORT.json -o DIR          heat map of boards/s and a bar chart of the exact legal counters
  report.py compare A.json B.json -o DIR     table of B/A boards/s for the variants of both, and a scatter plot

A run whose signal is 0 counted nothing (its kernel reports no work), so its boards/s says nothing about
speed: such runs, and variants missing from a report, are drawn grey and get no ratio. Titles name the
backend, device and corpus from the report's "context" (reports written before it had one still work).

Every failure ends with one line "report: error: ..." and status 1. The output files of a command are all
written or none is: a report that is not one, figures that are not measurements (NaN, infinities, negative
or beyond 2^64), a missing matplotlib or a write that fails leave no file of that command behind.
"""

import argparse
import csv
import io
import json
import math
import os
import secrets
import sys
from contextlib import suppress
from pathlib import Path
from types import SimpleNamespace

TEXT_KEYS = ("variant", "rep", "mode", "scope")
NUMBER_KEYS = ("lanes", "boards", "iters", "threads", "signal", "first_signal", "boards_per_s", "signal_per_s")
START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"
# The context keys that pick the boards a run counted, with the words an error names them by.
CORPUS_KEYS = (("corpus", "corpus kind"), ("fen", "FEN"), ("seed", "seed"), ("walk_max", "walk limit"),
               ("boards", "boards"))
MISSING_GREY = (0.90, 0.90, 0.90, 1.0)
NO_SIGNAL_GREY = (0.62, 0.62, 0.62, 1.0)
# A report of every variant is well under 1 MiB; a file past this is not read at all.
MAX_REPORT_BYTES = 64 * 1024 * 1024
# Counters are 64-bit: a figure this large is not a measurement (and 1e308 would overflow the drawing).
FIGURE_LIMIT = 2 ** 64
DPI = 110
# The Agg renderer draws pictures of less than 2^16 pixels a side.
MAX_PIXELS = 2 ** 16 - 1


class ReportError(Exception):
    """A failure the user can act on; printed as one line."""


def drawing():
    """matplotlib (drawing with Agg) and numpy, imported when a picture is drawn, so that the rest of the
    tool works without them and a missing matplotlib is one error line."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import numpy as np
        from matplotlib.colors import LogNorm
        from matplotlib.ticker import EngFormatter
    except Exception as e:  # a broken install fails in other ways than ImportError
        reason = (str(e).strip().splitlines() or [type(e).__name__])[0]
        raise ReportError(f"matplotlib is needed to draw pictures ({reason}); install python3-matplotlib "
                          "(Debian) or pip install matplotlib") from None
    return SimpleNamespace(plt=plt, np=np, LogNorm=LogNorm, EngFormatter=EngFormatter)


def json_text(value):
    """A number as JSON spells it: NaN, Infinity, 1e+308, 12."""
    return json.dumps(value)


def first_not_finite(doc):
    """(where, value) of the first NaN or infinite number in doc, where as "runs[3].boards_per_s"; None when
    every number is finite. Walks without recursion: the document may be as deep as json could read."""
    stack = [("", doc)]
    while stack:
        where, value = stack.pop()
        if isinstance(value, float) and not math.isfinite(value):
            return where or "the document", value
        if isinstance(value, dict):
            stack.extend((f"{where}.{key}" if where else str(key), item) for key, item in reversed(value.items()))
        elif isinstance(value, list):
            stack.extend((f"{where}[{i}]", item) for i, item in reversed(list(enumerate(value))))
    return None


def parse_json(path, text):
    """The document in text; raises ReportError when it is not JSON or holds a number that is not finite
    (NaN, Infinity, or a literal such as 1e400 that only an infinity holds), naming where."""
    odd = []

    def constant(name):  # NaN, Infinity, -Infinity: JSON has none of them, Python's reader takes them
        odd.append(name)
        return float(name)

    def real(digits):
        value = float(digits)
        if not math.isfinite(value):
            odd.append(digits)
        return value

    # No counter has 41 digits: such a number is read as a float, which the size checks then refuse (an
    # infinity past 309 digits), rather than by int(), which fails with its own error past 4300 digits.
    def integer(digits):
        return int(digits) if len(digits) <= 40 else real(digits)

    try:
        doc = json.loads(text, parse_constant=constant, parse_float=real, parse_int=integer)
    except RecursionError:
        raise ReportError(f"{path} is not a Varnhold report (not JSON: nested too deeply to read)") from None
    except ValueError as e:
        raise ReportError(f"{path} is not a Varnhold report (not JSON: {e})") from None
    if odd:
        where, value = first_not_finite(doc)
        raise ReportError(f"{path}: {where} is {json_text(value)}, not a measurement")
    return doc


def load_report(path):
    """Reads a report and returns its runs (a list of dicts) and its context (a dict, None for a report
    without one); raises ReportError when the file is not a Varnhold report, holds no runs, or holds a
    figure that is not a measurement."""
    too_big = f"{path} is larger than {MAX_REPORT_BYTES >> 20} MiB, the most report.py reads of a report"
    try:
        with open(path, "rb") as f:
            if os.fstat(f.fileno()).st_size > MAX_REPORT_BYTES:
                raise ReportError(too_big)
            data = f.read(MAX_REPORT_BYTES + 1)
    except OSError as e:
        raise ReportError(f"cannot read {path}: {e.strerror or e}") from None
    if len(data) > MAX_REPORT_BYTES:  # a file that grew, or a device
        raise ReportError(too_big)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise ReportError(f"{path} is not a Varnhold report (not JSON: {e})") from None
    doc = parse_json(path, text)
    if not isinstance(doc, dict) or doc.get("engine_lab") != "Varnhold" or not isinstance(doc.get("runs"), list):
        hint = ("; varnhold-perft reports have no runs to draw" if isinstance(doc, dict) and "divide" in doc
                and "total" in doc else "")
        raise ReportError(f'{path} is not a Varnhold report (no "engine_lab": "Varnhold" with a "runs" list'
                          f'{hint})')
    runs = doc["runs"]
    if not runs:
        raise ReportError(f"{path} has no runs (no selected variant has a kernel yet)")
    for i, run in enumerate(runs):
        if not isinstance(run, dict):
            raise ReportError(f"{path} is not a Varnhold report (run {i} is not an object)")
        bad = [k for k in TEXT_KEYS if not isinstance(run.get(k), str)]
        bad += [k for k in NUMBER_KEYS if isinstance(run.get(k), bool) or not isinstance(run.get(k), (int, float))]
        bad += [] if isinstance(run.get("full_chess_legal"), bool) else ["full_chess_legal"]
        if bad:
            raise ReportError(f"{path} is not a Varnhold report (run {i} lacks a valid {', '.join(bad)})")
        for key in NUMBER_KEYS:
            value = run[key]
            why = ("negative" if value < 0 else "more than 2^64" if value >= FIGURE_LIMIT else
                   "a run makes at least one pass" if key == "iters" and value < 1 else None)
            if why:
                raise ReportError(f"{path}: runs[{i}].{key} is {json_text(value)}, not a measurement ({why})")
    context = doc.get("context")
    if context is not None and not isinstance(context, dict):
        raise ReportError(f"{path} is not a Varnhold report (its context is not an object)")
    return runs, context


def counted(run):
    """True when the run did measurable work: a non-zero signal in a positive time."""
    return run["signal"] > 0 and run["boards_per_s"] > 0


class Output:
    """The output folder of one command and the files it will hold, written whole or not at all.

    Creating it makes the folder if needed and proves it writable. add() keeps a file's bytes; commit()
    writes each to a temporary beside its target, then renames every temporary over its target. Used as a
    context manager, a failure anywhere in the block removes what this command left: the temporaries, the
    files it already renamed into place (the ones they replaced are gone by then) and the folders it made.
    """

    def __init__(self, path):
        self.dir = Path(path)
        self.files = {}
        self.placed = []
        missing = []
        folder = self.dir.absolute()
        while not os.path.lexists(folder) and folder != folder.parent:
            missing.append(folder)
            folder = folder.parent
        self.made = missing[::-1]  # outermost first; those mkdir did not get to are skipped on removal
        try:
            self.dir.mkdir(parents=True, exist_ok=True)
            probe = self.dir / ".write-test"
            probe.write_bytes(b"")
            probe.unlink()
        except OSError as e:
            self.remove_folders()
            raise ReportError(f"cannot write to output folder {path}: {e.strerror or e}") from None

    def __enter__(self):
        return self

    def __exit__(self, kind, error, trace):
        if kind is not None:
            for target in self.placed:
                with suppress(OSError):
                    target.unlink()
            self.remove_folders()
        return False

    def remove_folders(self):
        for folder in reversed(self.made):
            with suppress(OSError):
                folder.rmdir()  # only when empty: never what was in it before

    def add(self, name, data):
        self.files[name] = data

    def commit(self):
        """Puts every added file in place; returns their paths in the order added."""
        temps = []
        target = self.dir
        try:
            for name, data in self.files.items():
                target = self.dir / name
                temps.append(self.stage(target, data))
            for temp, name in zip(temps, self.files):
                target = self.dir / name
                os.replace(temp, target)
                self.placed.append(target)
        except OSError as e:
            raise ReportError(f"cannot write {target}: {e.strerror or e}") from None
        finally:
            for temp in temps:
                with suppress(OSError):
                    temp.unlink(missing_ok=True)
        return list(self.placed)

    @staticmethod
    def stage(target, data):
        """Writes data to a new temporary beside target and returns its path; removes it if a write fails."""
        temp = target.with_name(f".{target.name}.{secrets.token_hex(6)}.tmp")
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        try:
            with open(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
        except BaseException:
            with suppress(OSError):
                temp.unlink()
            raise
        return temp


def png(fig, plt):
    """The figure as PNG bytes; the figure is closed either way."""
    buffer = io.BytesIO()
    try:
        fig.savefig(buffer, format="png", dpi=DPI)
    finally:
        plt.close(fig)
    return buffer.getvalue()


def check_size(name, width, height, what):
    """Raises ReportError when a picture of width x height inches has more pixels a side than Agg draws;
    what says what the picture would show."""
    pixels = (round(width * DPI), round(height * DPI))
    if max(pixels) > MAX_PIXELS:
        raise ReportError(f"the report has too many runs for {name} ({what}): it would be {pixels[0]}x"
                          f"{pixels[1]} pixels, and matplotlib draws at most {MAX_PIXELS} a side")


def facts(runs):
    """The run facts of the banner that a report carries, e.g. "boards=4096 iters=2 threads=256"."""
    parts = []
    for key in ("boards", "iters", "threads"):
        values = sorted({r[key] for r in runs})
        parts.append(f"{key}={'/'.join(str(v) for v in values)}")
    return " ".join(parts)


def shown(value):
    """A value as one line of picture text (titles, labels, legends): control characters become "?", and
    a "$" stays a dollar sign (matplotlib would read text between two of them as mathematics)."""
    return "".join(c if c.isprintable() else "?" for c in str(value)).replace("$", r"\$")


def title_text(name, runs, context):
    """The title of a report's pictures: the --label text (or the report's file name) and the run facts,
    then from the context the backend, the device and the corpus (its FEN unless the standard start, its
    seed and walk limit unless the start repeated); the first line alone for a report without context."""
    first = f"Varnhold {shown(name)}: {facts(runs)}"
    if not context:
        return first

    def get(key):
        return shown(context.get(key, "?"))

    corpus = f"{get('corpus')} corpus"
    if context.get("fen") != START_FEN:
        corpus += f" from {get('fen')}"
    if context.get("corpus") != "repeat":
        corpus += f", seed {get('seed')}, walk limit {get('walk_max')}"
    return f"{first}\n{get('backend')} backend, {get('device')}; {corpus}"


def in_order(values):
    """Distinct values in order of first appearance (the catalogue order of the report)."""
    return list(dict.fromkeys(values))


def heat_grid(runs, lanes, reps, modes):
    """boards/s of each (rep, mode) at one lane-group size, NaN where no run is, 0 where a run counted
    nothing."""
    np = drawing().np
    grid = np.full((len(reps), len(modes)), np.nan)
    for r in runs:
        if r["lanes"] == lanes:
            grid[reps.index(r["rep"]), modes.index(r["mode"])] = r["boards_per_s"] if counted(r) else 0.0
    return grid


def plot_heatmap(runs, title):
    """heatmap.png as PNG bytes: one panel per lane-group size; each panel has the representations run at
    that size as rows and every mode of the report as columns, so the columns line up from panel to panel."""
    modes = in_order(r["mode"] for r in runs)
    lane_sizes = sorted({r["lanes"] for r in runs})
    panel_reps = [in_order(r["rep"] for r in runs if r["lanes"] == lanes) for lanes in lane_sizes]
    cell = 0.32
    width = max(6.0, 2.2 + cell * len(modes))
    height = 1.0 + sum(0.85 + cell * len(reps) for reps in panel_reps)
    check_size("heatmap.png", width, height, f"{len(modes)} modes by {sum(map(len, panel_reps))} rows")

    d = drawing()
    np, plt = d.np, d.plt
    speeds = [r["boards_per_s"] for r in runs if counted(r)]
    norm = d.LogNorm(vmin=min(speeds), vmax=max(speeds)) if speeds else d.LogNorm(vmin=1, vmax=10)
    cmap = plt.get_cmap("viridis")
    fig, axes = plt.subplots(len(lane_sizes), 1, figsize=(width, height), squeeze=False, layout="constrained",
                             height_ratios=[len(reps) for reps in panel_reps])
    for ax, lanes, reps in zip(axes[:, 0], lane_sizes, panel_reps):
        grid = heat_grid(runs, lanes, reps, modes)
        rgba = np.empty(grid.shape + (4,))
        rgba[np.isnan(grid)] = MISSING_GREY
        rgba[grid == 0] = NO_SIGNAL_GREY
        fast = grid > 0
        rgba[fast] = cmap(norm(grid[fast]))
        ax.imshow(rgba, aspect="auto", interpolation="nearest")
        ax.set_title(f"lane group {lanes}", fontsize=9, loc="left")
        ax.set_yticks(range(len(reps)), [shown(rep) for rep in reps], fontsize=7)
        ax.set_xticks(range(len(modes)), [shown(mode) for mode in modes], fontsize=7, rotation=90)
        ax.set_xticks(np.arange(-0.5, len(modes)), minor=True)
        ax.set_yticks(np.arange(-0.5, len(reps)), minor=True)
        ax.grid(which="minor", color="white", linewidth=0.5)
        ax.tick_params(which="minor", length=0)
    fig.suptitle(f"{title}\nboards/s (log); light grey: not in report, dark grey: signal 0", fontsize=10)
    fig.colorbar(plt.cm.ScalarMappable(norm=norm, cmap=cmap), ax=axes[:, 0].tolist(), label="boards/s",
                 fraction=0.04, pad=0.02)
    return png(fig, plt)


def plot_legal_bars(runs, title):
    """legal_bars.png as PNG bytes: a bar chart of every full chess-legal run, fastest first, with the
    fastest other run as a reference line; None when the report has no full chess-legal run."""
    legal = [r for r in runs if r["full_chess_legal"]]
    if not legal:
        return None
    check_size("legal_bars.png", 11, 1.6 + 0.24 * len(legal), f"{len(legal)} full_chess_legal runs")
    d = drawing()
    plt = d.plt
    legal.sort(key=lambda r: (counted(r), r["boards_per_s"]), reverse=True)
    others = [r for r in runs if not r["full_chess_legal"] and counted(r)]
    fastest_other = max(others, key=lambda r: r["boards_per_s"], default=None)
    colours = ["tab:blue" if counted(r) else NO_SIGNAL_GREY for r in legal]
    fig, axes = plt.subplots(1, 2, figsize=(11, 1.6 + 0.24 * len(legal)), sharey=True, layout="constrained")
    for ax, key, label in ((axes[0], "boards_per_s", "boards/s"), (axes[1], "signal_per_s", "signal/s")):
        values = [r[key] if counted(r) else 0.0 for r in legal]
        ax.barh(range(len(legal)), values, color=colours)
        if key == "boards_per_s" and fastest_other:
            ax.axvline(fastest_other["boards_per_s"], color="tab:orange", linestyle="--", linewidth=1,
                       label=f"fastest other run: {shown(fastest_other['variant'])}")
            ax.legend(loc="lower right", fontsize=7)
        positive = [v for v in values if v > 0]
        if positive and max(positive) > 50 * min(positive):
            ax.set_xscale("log")
            label += " (log)"
        else:
            ax.xaxis.set_major_formatter(d.EngFormatter())
        for y, (v, r) in enumerate(zip(values, legal)):
            ax.text(v, y, f" {v:.3g}" if counted(r) else " signal 0", va="center", fontsize=6)
        ax.set_xlabel(label)
        ax.grid(axis="x", which="major", alpha=0.3)
    axes[0].set_yticks(range(len(legal)), [shown(r["variant"]) for r in legal], fontsize=7)
    axes[0].invert_yaxis()
    fig.suptitle(f"{title}\nfull_chess_legal variants (grey: signal 0)", fontsize=10)
    return png(fig, plt)


def cmd_plot(args):
    runs, context = load_report(args.report)
    title = title_text(args.label or Path(args.report).name, runs, context)
    with Output(args.output) as out:
        out.add("heatmap.png", plot_heatmap(runs, title))
        bars = plot_legal_bars(runs, title)
        if bars is not None:
            out.add("legal_bars.png", bars)
        written = out.commit()
    for path in written:
        print(path)
    if bars is None:
        print("no full_chess_legal runs in the report: no legal_bars.png")


def check_same_corpus(context_a, context_b, name_a, name_b):
    """Raises ReportError unless both contexts describe the same boards: the same corpus kind, FEN, seed,
    walk limit and board count. Reports without a context are left to check_same_work."""
    if not context_a or not context_b:
        return
    differ = [f"{label} {json.dumps(context_a.get(key))} in {name_a} and {json.dumps(context_b.get(key))} "
              f"in {name_b}" for key, label in CORPUS_KEYS if context_a.get(key) != context_b.get(key)]
    if differ:
        raise ReportError(f"the corpora differ: {'; '.join(differ)}; pass --force to compare anyway")


def check_same_work(runs_a, runs_b, name_a, name_b):
    """Raises ReportError unless both reports counted the same boards: equal board counts, and equal
    signal per iteration and first-board value for the variants of both (the exact legal counters when
    there are any, since their counts depend on the boards alone)."""
    boards_a, boards_b = {r["boards"] for r in runs_a}, {r["boards"] for r in runs_b}
    if boards_a != boards_b:
        raise ReportError(f"board counts differ ({name_a}: {'/'.join(map(str, sorted(boards_a)))}, "
                          f"{name_b}: {'/'.join(map(str, sorted(boards_b)))}); pass --force to compare anyway")
    by_name = {r["variant"]: r for r in runs_b}
    shared = [(a, by_name[a["variant"]]) for a in runs_a if a["variant"] in by_name]
    shared = [(a, b) for a, b in shared if counted(a) and counted(b)]
    legal = [(a, b) for a, b in shared if a["full_chess_legal"] and b["full_chess_legal"]]
    for a, b in legal or shared:
        if a["signal"] * b["iters"] != b["signal"] * a["iters"] or a["first_signal"] != b["first_signal"]:
            raise ReportError(f"the corpora differ: {a['variant']} counted {a['signal'] // a['iters']} per pass "
                              f"(first {a['first_signal']}) in {name_a} and {b['signal'] // b['iters']} "
                              f"(first {b['first_signal']}) in {name_b}; pass --force to compare anyway")


def comparison(runs_a, runs_b):
    """Rows (variant, scope, A boards/s, B boards/s, B/A) for the variants of both, largest ratio first;
    a variant that counted nothing in either run has ratio None and comes last."""
    by_name = {r["variant"]: r for r in runs_b}
    rows = []
    for a in runs_a:
        b = by_name.get(a["variant"])
        if b is None:
            continue
        ratio = b["boards_per_s"] / a["boards_per_s"] if counted(a) and counted(b) else None
        rows.append((a["variant"], a["scope"], a["boards_per_s"], b["boards_per_s"], ratio))
    rows.sort(key=lambda row: (row[4] is None, -(row[4] or 0.0)))
    return rows


def utf8(text):
    """Text as UTF-8 bytes; a lone surrogate (JSON can spell one) becomes "?"."""
    return text.encode("utf-8", errors="replace")


def tables(rows, name_a, name_b):
    """compare.md and compare.csv as bytes."""
    csv_text = io.StringIO()
    w = csv.writer(csv_text, lineterminator="\n")
    w.writerow(["variant", "scope", "a_boards_per_s", "b_boards_per_s", "ratio_b_over_a"])
    for variant, scope, a, b, ratio in rows:
        w.writerow([variant, scope, f"{a:.3f}", f"{b:.3f}", "" if ratio is None else f"{ratio:.9g}"])
    md = [f"A = {name_a}, B = {name_b}; boards/s, sorted by B/A\n\n",
          "| variant | scope | A boards/s | B boards/s | B/A |\n|---|---|---:|---:|---:|\n"]
    for variant, scope, a, b, ratio in rows:
        md.append(f"| {variant} | {scope} | {a:.0f} | {b:.0f} | {'-' if ratio is None else f'{ratio:.3f}'} |\n")
    return utf8("".join(md)), utf8(csv_text.getvalue())


def plot_scatter(rows, runs_a, name_a, name_b):
    """compare_scatter.png as PNG bytes: B's boards/s against A's for the variants that counted in both."""
    plt = drawing().plt
    legal = {r["variant"] for r in runs_a if r["full_chess_legal"]}
    fig, ax = plt.subplots(figsize=(6.5, 6), layout="constrained")
    drawn = [row for row in rows if row[4] is not None]
    for is_legal, colour, label in ((False, "tab:gray", "other scopes"), (True, "tab:red", "full_chess_legal")):
        pts = [(a, b) for v, _, a, b, _ in drawn if (v in legal) == is_legal]
        if pts:
            ax.scatter(*zip(*pts), s=14, color=colour, alpha=0.8, label=label)
    if drawn:
        lo = min(min(a, b) for _, _, a, b, _ in drawn) / 1.5
        hi = max(max(a, b) for _, _, a, b, _ in drawn) * 1.5
        ax.plot([lo, hi], [lo, hi], color="black", linewidth=0.8, linestyle="--", label="B = A")
        ax.set_xlim(lo, hi)
        ax.set_ylim(lo, hi)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.legend(loc="upper left", fontsize=8)
    ax.set_xlabel(f"A: {shown(name_a)} boards/s")
    ax.set_ylabel(f"B: {shown(name_b)} boards/s")
    left_out = len(rows) - len(drawn)
    note = f"; {left_out} with signal 0 left out" if left_out else ""
    ax.set_title(f"{len(drawn)} variants in both{note}", fontsize=9)
    ax.grid(which="both", alpha=0.3)
    return png(fig, plt)


def cmd_compare(args):
    (runs_a, context_a), (runs_b, context_b) = load_report(args.a), load_report(args.b)
    name_a, name_b = Path(args.a).name, Path(args.b).name
    if not args.force:
        check_same_corpus(context_a, context_b, name_a, name_b)
        check_same_work(runs_a, runs_b, name_a, name_b)
    rows = comparison(runs_a, runs_b)
    if not rows:
        raise ReportError(f"{name_a} and {name_b} have no variant in common")
    with Output(args.output) as out:
        markdown, table = tables(rows, name_a, name_b)
        out.add("compare.md", markdown)
        out.add("compare.csv", table)
        out.add("compare_scatter.png", plot_scatter(rows, runs_a, name_a, name_b))
        written = out.commit()
    for path in written:
        print(path)


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise ReportError(f"{message} (see {self.prog} --help)")


def main(argv=None):
    parser = Parser(prog="report.py", description="Pictures and tables from Varnhold JSON reports.")
    sub = parser.add_subparsers(dest="command", required=True, parser_class=Parser)
    p = sub.add_parser("plot", help="heat map of boards/s and bar chart of the full_chess_legal variants")
    p.add_argument("report", help="a JSON report written by varnhold --json")
    p.add_argument("-o", "--output", required=True, help="output folder (created if missing)")
    p.add_argument("--label", help="title text naming the run (default: the report's file name); the backend, "
                                   "device and corpus come from the report")
    p.set_defaults(run=cmd_plot)
    c = sub.add_parser("compare", help="B/A boards/s table and scatter plot of the variants of two reports")
    c.add_argument("a", help="report A (the baseline)")
    c.add_argument("b", help="report B")
    c.add_argument("-o", "--output", required=True, help="output folder (created if missing)")
    c.add_argument("--force", action="store_true",
                   help="compare even when the corpora (kind, FEN, seed, walk limit, boards) or board counts differ")
    c.set_defaults(run=cmd_compare)
    try:
        args = parser.parse_args(argv)
        args.run(args)
    except (ReportError, OSError) as e:
        return fail(e)
    except KeyboardInterrupt:
        print("report: interrupted", file=sys.stderr)
        return 130
    except Exception as e:  # a fault of this tool: still one line, not a traceback
        return fail(f"unexpected {type(e).__name__}: {e}")
    return 0


def fail(message):
    """Prints the error as one line (line breaks and control characters in it flattened); returns 1."""
    text = "".join(c if c.isprintable() else " " if c.isspace() else "?" for c in str(message))
    print(f"report: error: {text}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
