#!/usr/bin/env python3
"""What every kernel of the cuda build costs the GPU, read from the compiler.

Reads the ptxas reports that the build keeps beside its objects (<object>.ptxas.txt, written by
tools/ptxas_report.sh when VARNHOLD_RESOURCE_REPORT is on), and, where cuobjdump and nvdisasm are found
(on PATH, in the toolkit, or from the nvidia-cuda-cuobjdump / nvidia-cuda-nvdisasm Python packages), the
constant-bank use and the SASS instruction count of each kernel. Writes a Markdown table: registers per
thread, stack frame, spill stores and loads, static shared and constant memory, SASS instructions, and the
resident warps per SM that the registers and the frame's shared memory allow at the block sizes the runs
use. With --check it fails when a kernel spills (unless it is meant to keep a move list in local memory)
or when a hot route is over its budget.

    tools/resource_table.py BUILD_DIR [--out FILE] [--check] [--quiet]
"""

from __future__ import annotations

import argparse
import fnmatch
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass, field

# Kernels that keep a move list in thread-local memory on purpose: the generating routes. They may have a
# stack frame and are not held to the spill check.
LOCAL_MOVE_LIST_KERNELS = [
    "OldHexaFixedKernel<*, true>",
    "OldHexaSoaFixedKernel<*, true>",
    "NibbleSymbolSoaKernel<ModeLegalg>",
]

# The hot routes and their budget: no stack frame and at most this many registers per thread
# (nsym-legal, legalt, legalh, and legalc in both of its forms).
HOT_ROUTE_BUDGET = {
    "NibbleSymbolSoaKernel<ModeLegal>": 64,
    "NibbleSymbolTargetFixedKernel<*>": 64,
    "NibbleSymbolHybridFixedKernel<*>": 64,
    "NibbleSymbolExactFixedKernel<*>": 64,
}

# Compute capability 12.0, for the occupancy columns.
SM_REGISTERS = 65536
SM_MAX_WARPS = 48
SM_MAX_BLOCKS = 32
SM_SHARED_BYTES = 100 * 1024
SHARED_RESERVED_PER_BLOCK = 1024
REGISTER_UNIT_PER_WARP = 256
# Block sizes of the runs: the default --threads, the bucket kernels' block, the bucket selections' default.
BLOCK_SIZES = [256, 128, 64]
# Dynamic shared memory of a variant launch: one u64 reduction slot per thread.
FRAME_SHARED_PER_THREAD = 8


@dataclass
class Kernel:
    mangled: str
    source: str
    registers: int = 0
    stack: int = 0
    spill_stores: int = 0
    spill_loads: int = 0
    shared: int = 0
    constant: dict = field(default_factory=dict)
    sass: int | None = None
    name: str = ""


def parse_ptxas(path, source, arch):
    """Kernels (entry functions) compiled for arch in one ptxas -v report."""
    kernels = {}
    current = None
    in_entry = False
    for line in open(path, encoding="utf-8", errors="replace"):
        m = re.search(r"Compiling entry function '([^']+)' for '([^']+)'", line)
        if m:
            current = kernels.setdefault(m.group(1), Kernel(m.group(1), source)) if m.group(2) == arch else None
            in_entry = current is not None
            continue
        m = re.search(r"Function properties for (\S+)", line)
        if m:
            in_entry = current is not None and m.group(1) == current.mangled
            continue
        if current is None or not in_entry:
            continue
        m = re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads", line)
        if m:
            current.stack, current.spill_stores, current.spill_loads = map(int, m.groups())
            continue
        m = re.search(r"Used (\d+) registers", line)
        if m:
            current.registers = int(m.group(1))
            s = re.search(r"(\d+) bytes smem", line)
            current.shared = int(s.group(1)) if s else 0
            for bank, size in re.findall(r"(\d+) bytes cmem\[(\d+)\]", line):
                current.constant[int(size)] = int(bank)
            in_entry = False
    return kernels


def find_tool(name):
    """A toolkit binary: on PATH, beside nvcc, or from the toolkit's Python packages."""
    found = shutil.which(name)
    if found:
        return found
    candidates = [os.path.join(os.path.dirname(os.path.realpath(shutil.which("nvcc") or "")), name),
                  os.path.join("/usr/local/cuda/bin", name)]
    for entry in sys.path:
        candidates.append(os.path.join(entry, "nvidia", "cu13", "bin", name))
    return next((c for c in candidates if os.path.isfile(c) and os.access(c, os.X_OK)), None)


def run(args, env=None):
    return subprocess.run(args, check=True, capture_output=True, text=True, env=env).stdout


def add_object_details(kernels, objects, cuobjdump, nvdisasm, arch):
    """Constant banks (resource usage) and SASS instruction counts, per kernel, from the objects' arch code."""
    env = dict(os.environ)
    if nvdisasm:
        env["PATH"] = os.path.dirname(nvdisasm) + os.pathsep + env.get("PATH", "")
    for obj in objects:
        function = None
        for line in run([cuobjdump, "-res-usage", "-arch", arch, obj], env).splitlines():
            m = re.match(r"\s*Function (\S+):", line)
            if m:
                function = kernels.get(m.group(1))
                continue
            if function is not None and "REG:" in line:
                for bank, size in re.findall(r"CONSTANT\[(\d+)\]:(\d+)", line):
                    function.constant[int(bank)] = int(size)
                function = None
        if not nvdisasm:
            continue
        counts = {}
        function = None
        for line in run([cuobjdump, "-sass", "-arch", arch, obj], env).splitlines():
            m = re.match(r"\s*Function : (\S+)", line)
            if m:
                function = m.group(1)
                continue
            if function and re.match(r"\s*/\*[0-9a-f]+\*/\s+\S", line) and " NOP " not in line:
                counts[function] = counts.get(function, 0) + 1
        for mangled, count in counts.items():
            if mangled in kernels:
                kernels[mangled].sass = count


def mode_names(source_dir):
    """WorkMode codes to their enumerator names, read from the mode enumeration."""
    names = {}
    path = os.path.join(source_dir, "kernels", "variant_kinds.h")
    if os.path.isfile(path):
        for name, code in re.findall(r"\b(Mode[A-Za-z0-9]+)\s*=\s*(\d+)", open(path, encoding="utf-8").read()):
            names.setdefault(code, name)
    return names


def demangle(kernels, source_dir):
    mangled = list(kernels)
    try:
        plain = subprocess.run(["c++filt"], input="\n".join(mangled), capture_output=True, text=True,
                               check=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        plain = mangled
    modes = mode_names(source_dir)
    for m, p in zip(mangled, plain):
        name = re.sub(r"^void ", "", p)
        name = name.replace("varnhold::", "")
        depth = 0
        for i, ch in enumerate(name):  # cut the parameter list: the first '(' outside template brackets
            if ch == "<":
                depth += 1
            elif ch == ">":
                depth -= 1
            elif ch == "(" and depth == 0:
                name = name[:i]
                break
        name = re.sub(r"\(WorkMode\)(\d+)", lambda c: modes.get(c.group(1), c.group(0)), name)
        kernels[m].name = name


def resident_warps(registers, shared, threads):
    """Warps per SM at compute capability 12.0 for blocks of `threads` threads."""
    warps_per_block = threads // 32
    per_warp = -(-max(registers, 1) * 32 // REGISTER_UNIT_PER_WARP) * REGISTER_UNIT_PER_WARP
    by_registers = (SM_REGISTERS // per_warp) // warps_per_block
    block_shared = shared + threads * FRAME_SHARED_PER_THREAD + SHARED_RESERVED_PER_BLOCK
    by_shared = SM_SHARED_BYTES // block_shared
    blocks = min(by_registers, by_shared, SM_MAX_WARPS // warps_per_block, SM_MAX_BLOCKS)
    return blocks * warps_per_block


def matches(name, patterns):
    return any(fnmatch.fnmatchcase(name, p) for p in patterns)


def table(kernels, have_sass):
    head = ["kernel", "source", "registers", "stack", "spill st", "spill ld", "smem", "cmem", "SASS"]
    head += [f"warps/SM @{t}" for t in BLOCK_SIZES]
    rows = ["| " + " | ".join(head) + " |", "|" + "|".join(["---"] * 2 + ["---:"] * (len(head) - 2)) + "|"]
    for k in sorted(kernels.values(), key=lambda k: (k.source, k.name)):
        constant = "+".join(f"{v}" for _, v in sorted(k.constant.items())) or "-"
        sass = str(k.sass) if k.sass is not None else ("-" if have_sass else "n/a")
        occupancy = [f"{w} ({100 * w // SM_MAX_WARPS}%)" for w in
                     (resident_warps(k.registers, k.shared, t) for t in BLOCK_SIZES)]
        cells = [f"`{k.name}`", k.source, k.registers, k.stack, k.spill_stores, k.spill_loads, k.shared, constant,
                 sass] + occupancy
        rows.append("| " + " | ".join(str(c) for c in cells) + " |")
    return "\n".join(rows) + "\n"


def problems(kernels):
    found = []
    for k in sorted(kernels.values(), key=lambda k: k.name):
        if (k.spill_stores or k.spill_loads) and not matches(k.name, LOCAL_MOVE_LIST_KERNELS):
            found.append(f"{k.name}: spills ({k.spill_stores} bytes stored, {k.spill_loads} bytes loaded)")
        for pattern, budget in HOT_ROUTE_BUDGET.items():
            if fnmatch.fnmatchcase(k.name, pattern) and (k.registers > budget or k.stack > 0):
                found.append(f"{k.name}: over the hot-route budget ({k.registers} registers, {k.stack}-byte stack "
                             f"frame; at most {budget} registers and no stack)")
    for pattern in HOT_ROUTE_BUDGET:
        if not any(fnmatch.fnmatchcase(k.name, pattern) for k in kernels.values()):
            found.append(f"{pattern}: hot route not found in the build")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="the cuda build directory")
    parser.add_argument("--out", help="Markdown file to write (default BUILD/resource_table.md)")
    parser.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="the source tree (for the work mode names)")
    parser.add_argument("--arch", default="sm_120", help="the architecture whose code is read (default sm_120)")
    parser.add_argument("--check", action="store_true", help="fail on a spill or a hot route over budget")
    parser.add_argument("--quiet", action="store_true", help="write the table without printing it")
    args = parser.parse_args()

    kernels = {}
    objects = []
    for root, _, files in os.walk(args.build):
        for f in sorted(files):
            if not f.endswith(".ptxas.txt"):
                continue
            report = os.path.join(root, f)
            obj = report[: -len(".ptxas.txt")]
            source = os.path.relpath(obj, args.build)
            source = re.sub(r"^CMakeFiles/[^/]+/", "", source)
            source = re.sub(r"\.o(bj)?$", "", source)
            kernels.update(parse_ptxas(report, source, args.arch))
            if os.path.isfile(obj):
                objects.append(obj)
    if not kernels:
        print(f"resource table: no {args.arch} kernels in ptxas reports under {args.build} "
              "(configure with -DVARNHOLD_RESOURCE_REPORT=ON)", file=sys.stderr)
        return 1

    cuobjdump, nvdisasm = find_tool("cuobjdump"), find_tool("nvdisasm")
    if cuobjdump:
        add_object_details(kernels, objects, cuobjdump, nvdisasm, args.arch)
    demangle(kernels, args.source)
    have_sass = bool(cuobjdump and nvdisasm)

    text = (f"# Kernel resources, {args.arch}\n\n"
            "Registers per thread, stack frame, spill stores and loads, static shared memory and constant banks "
            "in bytes; SASS instructions (NOPs left out); resident warps per SM of compute capability 12.0 (of 48) "
            "that registers and shared "
            f"memory allow with {FRAME_SHARED_PER_THREAD} bytes of dynamic shared memory per thread, at "
            + ", ".join(str(t) for t in BLOCK_SIZES) + " threads per block.\n\n" + table(kernels, have_sass))
    if not have_sass:
        text += "\nSASS counts need cuobjdump and nvdisasm, which were not found.\n"
    out = args.out or os.path.join(args.build, "resource_table.md")
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)
    if not args.quiet:
        print(text, end="")

    if args.check:
        found = problems(kernels)
        for p in found:
            print(f"resource table: {p}", file=sys.stderr)
        if found:
            return 1
        print(f"resource table: {len(kernels)} kernels, no spill, hot routes inside their budget")
    return 0


if __name__ == "__main__":
    sys.exit(main())
