"""Tests of report.py on small real reports made by the varnhold program of this tree.

The program is VARNHOLD_BINARY when set (ctest sets it), else build/host/varnhold.
"""

import contextlib
import csv
import io
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import report

HERE = Path(__file__).resolve().parent
BINARY = os.environ.get("VARNHOLD_BINARY", str(HERE.parents[1] / "build" / "host" / "varnhold"))
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def run_report(*args):
    """Runs the tool in-process; returns (exit status, standard error)."""
    err = io.StringIO()
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
        status = report.main([str(a) for a in args])
    return status, err.getvalue()


def run_cli(*args, env=None):
    """Runs report.py as a program; returns (exit status, standard output, standard error)."""
    done = subprocess.run([sys.executable, HERE / "report.py", *map(str, args)], capture_output=True, text=True,
                          env=env)
    return done.returncode, done.stdout, done.stderr


@contextlib.contextmanager
def file_size_limit(limit):
    """Makes writes past limit bytes of a file fail with EFBIG, as they would on a full disk (SIGXFSZ is
    ignored, so the write fails instead of the process being killed)."""
    old_limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, old_limit[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, old_limit)
        signal.signal(signal.SIGXFSZ, old_handler)


class ReportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = Path(cls.tmp.name)

        def make(name, *options):
            path = cls.dir / name
            subprocess.run([BINARY, "--variant", "smoke", "--quiet", "--json", str(path), *options], check=True)
            return path

        base = ("--boards", "256", "--corpus", "walk")
        cls.a = make("a.json", *base, "--iters", "1")
        cls.b = make("b.json", *base, "--iters", "2")
        cls.repeat = make("repeat.json", "--boards", "256", "--corpus", "repeat", "--iters", "1")
        cls.fewer = make("fewer.json", "--boards", "128", "--corpus", "walk", "--iters", "1")
        cls.seeded = make("seeded.json", *base, "--iters", "1", "--seed", "7")
        cls.shorter = make("shorter.json", *base, "--iters", "1", "--walk-max", "20")
        cls.other_fen = make("other-fen.json", *base, "--iters", "1", "--fen",
                             "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1")
        cls.runs_a = json.loads(cls.a.read_text())["runs"]
        cls.runs_b = json.loads(cls.b.read_text())["runs"]

        def without_context(name, report):
            doc = json.loads(report.read_text())
            del doc["context"]
            path = cls.dir / name
            path.write_text(json.dumps(doc))
            return path

        # As reports were written before they carried a context.
        cls.old_a, cls.old_fewer = without_context("old-a.json", cls.a), without_context("old-fewer.json", cls.fewer)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def assertPicture(self, path):
        self.assertTrue(path.is_file(), path)
        self.assertEqual(path.read_bytes()[:8], PNG_MAGIC, path)
        self.assertGreater(path.stat().st_size, 5000, path)

    def test_plot_from_the_command_line_writes_both_pictures(self):
        out = self.dir / "plot" / "nested"
        done = subprocess.run([sys.executable, HERE / "report.py", "plot", self.a, "-o", out],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertPicture(out / "heatmap.png")
        self.assertPicture(out / "legal_bars.png")

    def test_compare_table_holds_both_speeds_and_their_ratio(self):
        out = self.dir / "compare"
        self.assertEqual(run_report("compare", self.a, self.b, "-o", out), (0, ""))
        by_a = {r["variant"]: r for r in self.runs_a}
        by_b = {r["variant"]: r for r in self.runs_b}
        with open(out / "compare.csv", newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual({r["variant"] for r in rows}, by_a.keys() & by_b.keys())
        ratios = []
        for row in rows:
            a, b = by_a[row["variant"]], by_b[row["variant"]]
            self.assertEqual(row["scope"], a["scope"])
            self.assertAlmostEqual(float(row["a_boards_per_s"]), a["boards_per_s"], places=3)
            self.assertAlmostEqual(float(row["b_boards_per_s"]), b["boards_per_s"], places=3)
            ratio = float(row["ratio_b_over_a"])
            self.assertAlmostEqual(ratio, b["boards_per_s"] / a["boards_per_s"], delta=1e-8 * ratio)
            ratios.append(ratio)
        self.assertEqual(ratios, sorted(ratios, reverse=True))

        markdown = (out / "compare.md").read_text().splitlines()
        table = [line.split(" | ") for line in markdown if line.startswith("| ") and "---" not in line][1:]
        self.assertEqual([cells[0][2:] for cells in table], [r["variant"] for r in rows])
        self.assertEqual([cells[4].rstrip(" |") for cells in table], [f"{x:.3f}" for x in ratios])
        self.assertPicture(out / "compare_scatter.png")
        # No temporary or probe file is left beside them.
        self.assertEqual(sorted(p.name for p in out.iterdir()), ["compare.csv", "compare.md", "compare_scatter.png"])

    def test_compare_refuses_other_corpora_unless_forced(self):
        fen = json.dumps(json.loads(self.other_fen.read_text())["context"]["fen"])
        cases = {
            "kind": (self.a, self.repeat, 'the corpora differ: corpus kind "walk" in a.json and "repeat" in '
                                          'repeat.json; '),
            "seed": (self.a, self.seeded, "the corpora differ: seed 11400714819323198485 in a.json and 7 in "),
            "walk limit": (self.a, self.shorter, "the corpora differ: walk limit 64 in a.json and 20 in "),
            "fen": (self.a, self.other_fen, f"FEN {json.dumps(report.START_FEN)} in a.json and {fen} in "),
            "boards": (self.a, self.fewer, "the corpora differ: boards 256 in a.json and 128 in fewer.json; "),
            # Without a context the runs tell: the board counts, then what the common variants counted.
            "board count": (self.old_a, self.old_fewer, "board counts differ"),
            "count per pass": (self.old_a, self.repeat, "the corpora differ: "),
        }
        for name, (one, other, message) in cases.items():
            with self.subTest(name):
                out = self.dir / f"refused-{name}"
                status, err = run_report("compare", one, other, "-o", out)
                self.assertEqual(status, 1)
                self.assertTrue(err.startswith("report: error: ") and message in err, err)
                self.assertIn("--force", err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertFalse(out.exists())
                self.assertEqual(run_report("compare", one, other, "-o", out, "--force"), (0, ""))
                self.assertPicture(out / "compare_scatter.png")

    def test_titles_name_the_context_and_reports_without_one_still_draw(self):
        runs, context = report.load_report(self.seeded)
        title = report.title_text("my label", runs, context)
        self.assertTrue(title.startswith("Varnhold my label: boards=256 iters=1 threads=256\nhost backend, "
                                         "Varnhold host emulation on "), title)
        self.assertTrue(title.endswith("; walk corpus, seed 7, walk limit 64"), title)
        _, repeated = report.load_report(self.repeat)
        self.assertTrue(report.title_text("r", runs, repeated).endswith("; repeat corpus"))
        _, elsewhere = report.load_report(self.other_fen)
        self.assertIn("; walk corpus from r3k2r/p1ppqpb1/", report.title_text("f", runs, elsewhere))
        odd = dict(context, device="GPU\n$x$", fen="8/8 w\u0007 $")
        self.assertIn("host backend, GPU?\\$x\\$; walk corpus from 8/8 w? \\$,", report.title_text("o", runs, odd))

        self.assertEqual(report.load_report(self.old_a)[1], None)
        self.assertEqual(report.title_text("old", runs, None), "Varnhold old: boards=256 iters=1 threads=256")
        out = self.dir / "old-plot"
        self.assertEqual(run_report("plot", self.old_a, "-o", out, "--label", "old"), (0, ""))
        self.assertPicture(out / "heatmap.png")
        self.assertEqual(run_report("compare", self.old_a, self.b, "-o", self.dir / "old-compare"), (0, ""))

    def test_runs_that_counted_nothing_are_never_drawn_fast(self):
        runs = json.loads(json.dumps(self.runs_a))
        legal = next(r for r in runs if r["full_chess_legal"])
        legal.update(signal=0, boards_per_s=1e15, signal_per_s=0.0)
        reps = report.in_order(r["rep"] for r in runs)
        modes = report.in_order(r["mode"] for r in runs)
        grid = report.heat_grid(runs, legal["lanes"], reps, modes)
        self.assertEqual(grid[reps.index(legal["rep"]), modes.index(legal["mode"])], 0.0)
        self.assertLess(grid[grid == grid].max(), 1e15)  # NaN (no run) cells are left out by grid == grid
        self.assertTrue((grid != grid).any())

        rows = report.comparison(self.runs_a, runs)
        self.assertEqual(rows[-1][0], legal["variant"])
        self.assertIsNone(rows[-1][4])
        self.assertTrue(all(row[4] is not None for row in rows[:-1]))

        path = self.dir / "zero.json"
        path.write_text(json.dumps({"engine_lab": "Varnhold", "runs": runs}))
        out = self.dir / "zero"
        self.assertEqual(run_report("plot", path, "-o", out), (0, ""))
        self.assertPicture(out / "legal_bars.png")

    def test_errors_are_one_line_with_status_1(self):
        not_json = self.dir / "not.json"
        not_json.write_text("nb32t-scan-l32 scope=pseudo\n")
        other_json = self.dir / "other.json"
        other_json.write_text('{"runs": []}')
        no_runs = self.dir / "empty.json"
        no_runs.write_text(self.a.read_text().split('"runs": [')[0] + '"runs": [\n  ]\n}\n')
        listed_context = self.dir / "listed-context.json"
        listed_context.write_text(json.dumps(dict(json.loads(self.a.read_text()), context=[])))
        a_file = self.dir / "a-file"
        a_file.write_text("")
        cases = {
            "not json": (("plot", not_json, "-o", self.dir / "x"), "is not a Varnhold report"),
            "json of another kind": (("plot", other_json, "-o", self.dir / "x"), "is not a Varnhold report"),
            "missing file": (("plot", self.dir / "absent.json", "-o", self.dir / "x"), "cannot read"),
            "no runs": (("plot", no_runs, "-o", self.dir / "x"), "has no runs"),
            "no runs in B": (("compare", self.a, no_runs, "-o", self.dir / "x"), "has no runs"),
            "context of another kind": (("plot", listed_context, "-o", self.dir / "x"), "its context is not an object"),
            "unwritable folder": (("plot", self.a, "-o", a_file / "out"), "cannot write to output folder"),
            "folder is a file": (("compare", self.a, self.b, "-o", a_file), "cannot write to output folder"),
        }
        for name, (args, message) in cases.items():
            with self.subTest(name):
                status, err = run_report(*args)
                self.assertEqual(status, 1)
                self.assertTrue(err.startswith("report: error: ") and message in err, err)
                self.assertEqual(err.count("\n"), 1, err)
        self.assertFalse((self.dir / "x").exists())

    def test_bad_reports_end_in_one_line_and_leave_nothing(self):
        good = json.loads(self.a.read_text())

        def changed(name, change):
            doc = json.loads(json.dumps(good))
            change(doc)
            path = self.dir / name
            path.write_text(json.dumps(doc))  # json writes NaN and Infinity as Python reads them
            return path

        def written(name, text):
            path = self.dir / name
            path.write_bytes(text if isinstance(text, bytes) else text.encode())
            return path

        oversize = self.dir / "oversize.json"
        with open(oversize, "wb") as f:
            f.truncate(report.MAX_REPORT_BYTES + 1)
        long_count = self.a.read_text().replace('"signal": ', '"signal": 1' + "0" * 5000 + ", \"was\": ", 1)
        cases = {
            "NaN": (changed("nan.json", lambda d: d["runs"][0].update(boards_per_s=float("nan"))),
                    "nan.json: runs[0].boards_per_s is NaN, not a measurement"),
            "Infinity": (changed("inf.json", lambda d: d["runs"][1].update(signal_per_s=float("inf"))),
                         "inf.json: runs[1].signal_per_s is Infinity, not a measurement"),
            "-Infinity in the context": (
                changed("ninf.json", lambda d: d["context"].update(clock_khz=float("-inf"))),
                "ninf.json: context.clock_khz is -Infinity, not a measurement"),
            "1e308": (changed("huge-rate.json", lambda d: d["runs"][0].update(boards_per_s=1e308)),
                      "huge-rate.json: runs[0].boards_per_s is 1e+308, not a measurement (more than 2^64)"),
            "5001-digit count": (written("long.json", long_count), "long.json: runs[0].signal is Infinity"),
            "negative rate": (changed("negative.json", lambda d: d["runs"][0].update(signal_per_s=-1.5)),
                              "negative.json: runs[0].signal_per_s is -1.5, not a measurement (negative)"),
            "no pass": (changed("no-pass.json", lambda d: d["runs"][0].update(iters=0)),
                        "no-pass.json: runs[0].iters is 0, not a measurement"),
            "deep nesting": (written("deep.json", '{"engine_lab": "Varnhold", "runs": ' + "[" * 100000 + "]" * 100000
                                     + "}"), "deep.json is not a Varnhold report (not JSON: nested too deeply"),
            "over 64 MiB": (oversize, "oversize.json is larger than 64 MiB"),
            "not JSON": (written("garbage.json", "nb32t-scan-l32 scope=pseudo\n"),
                         "garbage.json is not a Varnhold report (not JSON: "),
            "not UTF-8": (written("latin1.json", b'{"engine_lab": "Varnh\xf6ld"}'),
                          "latin1.json is not a Varnhold report (not JSON: 'utf-8' codec"),
            "count report": (written("count.json", '{"fen": "8/8/8/8/8/8/8/K6k w - - 0 1", "depth": 1, "total": 3, '
                                                   '"divide": [{"move": "a1a2", "nodes": 1}], "time_s": 0.001}'),
                             "count.json is not a Varnhold report (no \"engine_lab\": \"Varnhold\" with a \"runs\" "
                             "list; varnhold-perft reports have no runs to draw)"),
            "run of the wrong shape": (changed("shape.json", lambda d: d["runs"][2].update(boards_per_s="fast")),
                                       "shape.json is not a Varnhold report (run 2 lacks a valid boards_per_s)"),
            "missing file": (self.dir / "absent.json", "cannot read "),
        }
        for i, (name, (path, message)) in enumerate(cases.items()):
            for command in (("plot", path), ("compare", self.a, path)):
                with self.subTest(name, command=command[0]):
                    out = self.dir / f"bad-{i}-{command[0]}"
                    status, stdout, stderr = run_cli(*command, "-o", out)
                    self.assertEqual(status, 1, stderr)
                    self.assertTrue(stderr.startswith("report: error: ") and message in stderr, stderr)
                    self.assertEqual(stderr.count("\n"), 1, stderr)
                    self.assertNotIn("Traceback", stderr)
                    self.assertEqual(stdout, "")
                    self.assertFalse(out.exists())

    def test_without_matplotlib_pictures_are_refused_in_one_line(self):
        shim = self.dir / "no-matplotlib"
        shim.mkdir(exist_ok=True)
        (shim / "matplotlib.py").write_text("raise ImportError(\"No module named 'matplotlib'\")\n")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, (str(shim), os.environ.get("PYTHONPATH")))))
        out = self.dir / "no-pictures" / "out"
        for command in (("plot", self.a), ("compare", self.a, self.b)):
            with self.subTest(command[0]):
                status, stdout, stderr = run_cli(*command, "-o", out, env=env)
                self.assertEqual(status, 1, stderr)
                self.assertEqual(stderr, "report: error: matplotlib is needed to draw pictures (No module named "
                                         "'matplotlib'); install python3-matplotlib (Debian) or pip install "
                                         "matplotlib\n")
                self.assertEqual(stdout, "")
                self.assertFalse(out.parent.exists())  # the folders it made for the pictures are gone too
        # What needs no picture still works: the help, and a bad report is named as such.
        status, stdout, _ = run_cli("--help", env=env)
        self.assertEqual(status, 0)
        self.assertIn("compare", stdout)
        status, _, stderr = run_cli("plot", self.dir / "absent.json", "-o", out, env=env)
        self.assertEqual((status, stderr.count("\n")), (1, 1))
        self.assertIn("cannot read ", stderr)

    def test_compare_that_fails_half_way_leaves_nothing_behind(self):
        # The tables are in place when the picture cannot be: they are removed again.
        blocked = self.dir / "half-way-blocked"
        (blocked / "compare_scatter.png").mkdir(parents=True)
        status, err = run_report("compare", self.a, self.b, "-o", blocked)
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("report: error: cannot write ") and "compare_scatter.png: " in err, err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertEqual([p.name for p in blocked.iterdir()], ["compare_scatter.png"])
        self.assertEqual(list((blocked / "compare_scatter.png").iterdir()), [])

        # The disk fills while the picture is written: the files of an earlier compare stay as they were,
        # and neither the tables nor the part of the picture written are left beside them.
        full = self.dir / "half-way-full"
        self.assertEqual(run_report("compare", self.a, self.b, "-o", full), (0, ""))
        before = {p.name: p.read_bytes() for p in full.iterdir()}
        tables = max(len(before["compare.md"]), len(before["compare.csv"]))
        with file_size_limit((tables + len(before["compare_scatter.png"])) // 2):
            status, err = run_report("compare", self.a, self.repeat, "-o", full, "--force")
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("report: error: cannot write ") and "compare_scatter.png: " in err, err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertEqual({p.name: p.read_bytes() for p in full.iterdir()}, before)


if __name__ == "__main__":
    unittest.main()
