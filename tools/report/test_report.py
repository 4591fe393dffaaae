"""Tests of report.py on small real reports made by the varnhold program of this tree.

The program is VARNHOLD_BINARY when set (ctest sets it), else build/host/varnhold.
"""

import contextlib
import csv
import io
import json
import os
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
        cls.runs_a = json.loads(cls.a.read_text())["runs"]
        cls.runs_b = json.loads(cls.b.read_text())["runs"]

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

    def test_compare_refuses_other_boards_unless_forced(self):
        cases = {"corpus": (self.repeat, "the corpora differ: "), "board count": (self.fewer, "board counts differ")}
        for name, (other, message) in cases.items():
            with self.subTest(name):
                out = self.dir / f"refused-{name}"
                status, err = run_report("compare", self.a, other, "-o", out)
                self.assertEqual(status, 1)
                self.assertIn(message, err)
                self.assertIn("--force", err)
                self.assertFalse(out.exists())
                self.assertEqual(run_report("compare", self.a, other, "-o", out, "--force"), (0, ""))
                self.assertPicture(out / "compare_scatter.png")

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
        a_file = self.dir / "a-file"
        a_file.write_text("")
        cases = {
            "not json": (("plot", not_json, "-o", self.dir / "x"), "is not a Varnhold report"),
            "json of another kind": (("plot", other_json, "-o", self.dir / "x"), "is not a Varnhold report"),
            "missing file": (("plot", self.dir / "absent.json", "-o", self.dir / "x"), "cannot read"),
            "no runs": (("plot", no_runs, "-o", self.dir / "x"), "has no runs"),
            "no runs in B": (("compare", self.a, no_runs, "-o", self.dir / "x"), "has no runs"),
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


if __name__ == "__main__":
    unittest.main()
