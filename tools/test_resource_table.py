"""Tests of resource_table.py on small ptxas reports written as the cuda build's launcher writes them."""

import contextlib
import io
import tempfile
import unittest
from pathlib import Path

import resource_table as rt

BITPLANE = "_ZN8varnhold14BitplaneKernelEv"
HOT_ROUTES = [
    "_ZN8varnhold21NibbleSymbolSoaKernelILNS_8WorkModeE19EEEvNS_21NibbleSymbolSoaDeviceEjjPjPm",
    "_ZN8varnhold29NibbleSymbolTargetFixedKernelILi0EEEvNS_21NibbleSymbolSoaDeviceEjjPjPm",
    "_ZN8varnhold29NibbleSymbolHybridFixedKernelILi1EEEvNS_21NibbleSymbolSoaDeviceEjjPjPm",
    "_ZN8varnhold28NibbleSymbolExactFixedKernelILi0EEEvNS_21NibbleSymbolSoaDeviceEjjPjPm",
]


def entry(arch, mangled, registers, stack=0, spill=0):
    return (f"ptxas info    : Compiling entry function '{mangled}' for '{arch}'\n"
            f"ptxas info    : Function properties for {mangled}\n"
            f"    {stack} bytes stack frame, {spill} bytes spill stores, {spill} bytes spill loads\n"
            f"ptxas info    : Used {registers} registers, used 1 barriers, 416 bytes cmem[0]\n")


def run(build, *args):
    """Runs the tool in-process; returns (status, standard output, standard error)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = rt.main([str(build), "--out", str(Path(build) / "table.md"), *args])
    return status, out.getvalue(), err.getvalue()


class ResourceTableTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def build(self, text):
        """A build folder holding one object's ptxas report."""
        folder = Path(self.tmp.name) / f"build{len(list(Path(self.tmp.name).iterdir()))}"
        report = folder / "CMakeFiles" / "varnhold_core.dir" / "nsym" / "nsym_kernels.cu.o.ptxas.txt"
        report.parent.mkdir(parents=True)
        report.write_text(text)
        return folder

    def two_arch_build(self):
        """sm_75 and sm_120 code of one object; on sm_75 the hybrid route spills under its register cap."""
        text = ""
        for arch in ("sm_120", "sm_75"):
            text += entry(arch, BITPLANE, 56)
            for mangled in HOT_ROUTES:
                spills = arch == "sm_75" and "Hybrid" in mangled
                text += entry(arch, mangled, 64, stack=8 if spills else 0, spill=24 if spills else 0)
        return self.build(text)

    def test_resident_warps_follow_each_compute_capability(self):
        cases = [  # capability, registers, static shared bytes, threads per block, resident warps
            ("7.5", 32, 0, 256, 32),  # 32 warps an SM: the warp limit, where 12.0 holds 48
            ("8.0", 32, 0, 64, 64),
            ("8.6", 32, 0, 64, 32),  # 16 blocks of 2 warps
            ("8.9", 32, 0, 64, 48),  # 24 blocks
            ("12.0", 32, 0, 64, 48),
            ("7.5", 32, 20000, 128, 12),  # no reserved kilobyte per block before 8.0: 3 blocks fit, not 2
            ("8.9", 0, 101000, 64, 0),  # past the 99 KiB a block may have
            ("9.0", 0, 101000, 64, 4),
            ("12.0", 56, 0, 256, 32),  # rows of the default build's table
            ("12.0", 56, 0, 128, 36),
            ("12.0", 90, 0, 64, 20),
        ]
        for capability, registers, shared, threads, warps in cases:
            with self.subTest(capability=capability, registers=registers, shared=shared, threads=threads):
                limits = rt.ARCH_LIMITS[capability]
                self.assertEqual(rt.resident_warps(registers, shared, threads, limits), warps)

    def test_a_build_for_several_architectures_gets_a_section_each(self):
        build = self.two_arch_build()
        for args in ([], ["--arch=75-real;120"], ["--arch", "sm_120", "--arch", "75"]):
            with self.subTest(args=args):
                status, out, err = run(build, *args)
                self.assertEqual(status, 0, err)
                self.assertTrue(out.startswith("# Kernel resources, sm_75, sm_120\n"), out)
                sm75, sm120 = out.split("## sm_75\n")[1].split("## sm_120\n")
                self.assertIn("Compute capability 7.5: at most 32 warps and 16 blocks per SM", sm75)
                self.assertIn("| `BitplaneKernel` | nsym/nsym_kernels.cu | 56 |", sm75)
                self.assertTrue(sm75.rstrip().splitlines()[-1].startswith("| `NibbleSymbolTargetFixedKernel<0>`"))
                bitplane = {s: next(l for l in t.splitlines() if "`BitplaneKernel`" in l)
                            for s, t in (("7.5", sm75), ("12.0", sm120))}
                self.assertTrue(bitplane["7.5"].endswith("| 32 (100%) | 32 (100%) | 32 (100%) |"), bitplane)
                self.assertTrue(bitplane["12.0"].endswith("| 32 (66%) | 36 (75%) | 36 (75%) |"), bitplane)

    def test_one_architecture_keeps_the_single_table(self):
        status, out, _ = run(self.two_arch_build(), "--arch=120")
        self.assertEqual(status, 0)
        head, _, rest = out.partition("\n\n")
        self.assertEqual(head, "# Kernel resources, sm_120")
        self.assertIn("resident warps per SM of compute capability 12.0 (of 48) that", rest)
        self.assertTrue(rest.splitlines()[2].startswith("| kernel | source | registers |"), rest)
        self.assertNotIn("##", out)
        self.assertEqual(out, (Path(self.tmp.name) / "build0" / "table.md").read_text())

    def test_ptx_only_entries_are_noted_not_tabled(self):
        build = self.two_arch_build()
        status, out, err = run(build, "--arch=89-virtual;120")
        self.assertEqual(status, 0, err)
        self.assertTrue(out.startswith("# Kernel resources, sm_120\n"))
        self.assertIn("compute_89: PTX only", out)
        status, out, err = run(build, "--arch=compute_89", "--quiet")
        self.assertEqual((status, out, err), (0, "", ""))
        status, _, err = run(build, "--arch=compute_89", "--check")
        self.assertEqual(status, 1)
        self.assertIn("no architecture with SASS to check", err)

    def test_an_architecture_without_known_limits_is_tabled_without_occupancy(self):
        # What -DCMAKE_CUDA_ARCHITECTURES=all builds includes compute capabilities the table has no limits for.
        build = self.build(entry("sm_88", BITPLANE, 40) + entry("sm_120", BITPLANE, 40))
        for args in ([], ["--arch=88;120"]):
            with self.subTest(args=args):
                status, out, err = run(build, *args)
                self.assertEqual(status, 0, err)
                sm88, sm120 = out.split("## sm_88\n")[1].split("## sm_120\n")
                self.assertIn("Compute capability 8.8: its occupancy limits are not known to this table", sm88)
                row = sm88.rstrip().splitlines()[-1]  # its last cell, the SASS count, is the machine's
                self.assertTrue(row.startswith("| `BitplaneKernel` | nsym/nsym_kernels.cu | 40 | 0 | 0 | 0 | 0 | 416 |"))
                self.assertEqual(row.count("|"), 10, row)  # nine cells
                self.assertIn("warps/SM @256", sm120)
        status, out, err = run(self.build(entry("sm_88", BITPLANE, 40)), "--check", "--quiet")
        self.assertEqual(status, 1, "no hot route in the build")
        self.assertIn("sm_88: NibbleSymbolSoaKernel", err)

    def test_refusals_are_one_line(self):
        build = self.two_arch_build()
        cases = [
            (build, ["--arch=volta"], "not an architecture: 'volta'"),
            (build, ["--arch=89"], "no sm_89 kernels in ptxas reports"),
            (build, ["--arch=75;88"], "no sm_88 kernels in ptxas reports"),
            (self.build(""), [], "no kernels in ptxas reports"),
        ]
        for folder, args, message in cases:
            with self.subTest(args=args, message=message):
                status, out, err = run(folder, *args)
                self.assertEqual(status, 1)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(message, err)
                self.assertEqual(out, "")

    def test_check_judges_every_architecture(self):
        build = self.two_arch_build()
        status, out, err = run(build, "--check", "--quiet")
        self.assertEqual(status, 1)
        self.assertEqual(err.splitlines(), [
            "resource table: sm_75: NibbleSymbolHybridFixedKernel<1>: spills (24 bytes stored, 24 bytes loaded)",
            "resource table: sm_75: NibbleSymbolHybridFixedKernel<1>: over the hot-route budget (64 registers, "
            "8-byte stack frame; at most 64 registers and no stack)",
        ])
        self.assertEqual(out, "resource table: sm_120: 5 kernels, no spill, hot routes inside their budget\n")
        status, _, err = run(build, "--check", "--quiet", "--arch=120")
        self.assertEqual(status, 0, err)


if __name__ == "__main__":
    unittest.main()
