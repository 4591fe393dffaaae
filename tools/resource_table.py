#!/usr/bin/env python3
"""What every kernel of the cuda build costs the GPU, read from the compiler.

Reads the ptxas reports that the build keeps beside its objects (<object>.ptxas.txt, written by
tools/ptxas_report.sh when VARNHOLD_RESOURCE_REPORT is on), and, where cuobjdump and nvdisasm are found
(on PATH, in the toolkit, or from the nvidia-cuda-cuobjdump / nvidia-cuda-nvdisasm Python packages), the
constant-bank use and the SASS instruction count of each kernel. Writes a Markdown table: registers per
thread, stack frame, spill stores and loads, static shared and constant memory, SASS instructions, and the
resident warps per SM that the registers and the frame's shared memory allow at the block sizes the runs
use. A build for several architectures gets one section per architecture, each with the occupancy limits
of its compute capability. With --check it fails when a kernel spills (unless it is meant to keep a move
list in local memory) or when a hot route is over its budget, on any of the architectures.

    tools/resource_table.py BUILD_DIR [--arch ARCHS] [--out FILE] [--check] [--quiet]

ARCHS is a list as CMAKE_CUDA_ARCHITECTURES takes it ("75;89;120", "89-real", "sm_120", commas or
semicolons between entries); without it, every architecture the ptxas reports hold.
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


@dataclass(frozen=True)
class Limits:
    """What one SM of a compute capability holds, for the occupancy columns."""
    warps: int  # resident warps
    blocks: int  # resident blocks
    shared: int  # shared memory, bytes
    block_shared: int  # shared memory one block may use (opted in past the default 48 KiB), bytes
    reserved: int = 1024  # shared memory the driver keeps per block, bytes (none before compute capability 8.0)
    shared_unit: int = 128  # a block's shared memory is allocated in units of this many bytes
    registers: int = 65536  # 32-bit registers
    thread_registers: int = 255  # most registers one thread may use
    register_unit: int = 256  # a warp's registers are allocated in units of this many


KIB = 1024
# The CUDA Programming Guide's technical specifications per compute capability (and the toolkit's
# cuda_occupancy.h for the allocation units and the per-block reserve).
ARCH_LIMITS = {
    "7.5": Limits(warps=32, blocks=16, shared=64 * KIB, block_shared=64 * KIB, reserved=0, shared_unit=256),
    "8.0": Limits(warps=64, blocks=32, shared=164 * KIB, block_shared=163 * KIB),
    "8.6": Limits(warps=48, blocks=16, shared=100 * KIB, block_shared=99 * KIB),
    "8.7": Limits(warps=48, blocks=16, shared=164 * KIB, block_shared=163 * KIB),
    "8.9": Limits(warps=48, blocks=24, shared=100 * KIB, block_shared=99 * KIB),
    "9.0": Limits(warps=64, blocks=32, shared=228 * KIB, block_shared=227 * KIB),
    "10.0": Limits(warps=64, blocks=32, shared=228 * KIB, block_shared=227 * KIB),
    "10.3": Limits(warps=64, blocks=32, shared=228 * KIB, block_shared=227 * KIB),
    "12.0": Limits(warps=48, blocks=32, shared=100 * KIB, block_shared=99 * KIB),
    "12.1": Limits(warps=48, blocks=32, shared=100 * KIB, block_shared=99 * KIB),
}
# CMAKE_CUDA_ARCHITECTURES values that name no architecture themselves: the reports say which were built.
ARCH_KEYWORDS = {"", "all", "all-major", "native", "off"}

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


class ArchError(ValueError):
    pass


@dataclass(frozen=True)
class Arch:
    """A real architecture: its code name as ptxas and cuobjdump spell it (sm_120, sm_90a)."""
    name: str
    number: int
    suffix: str = ""

    @property
    def capability(self):
        return f"{self.number // 10}.{self.number % 10}"

    @property
    def limits(self):
        """The occupancy limits of its compute capability; None when this table does not know them."""
        return ARCH_LIMITS.get(self.capability)


def parse_arch(entry):
    """One architecture entry: (Arch, True) for real code (sm_75, 75, 75-real, 90a), (Arch, False) for PTX only
    (compute_75, 75-virtual)."""
    m = re.fullmatch(r"(?:(sm|compute)_)?(\d{2,3})([af]?)(?:-(real|virtual))?", entry.strip().lower())
    if not m:
        raise ArchError(f"not an architecture: '{entry.strip()}'")
    prefix, number, suffix, kind = m.groups()
    real = prefix != "compute" and kind != "virtual"
    return Arch(f"sm_{number}{suffix}", int(number), suffix), real


def requested_archs(values):
    """The real architectures named by --arch values (None: every one the reports hold) and the PTX-only ones."""
    entries = [e.strip() for v in values for e in re.split(r"[;,]", v)]
    if all(e.lower() in ARCH_KEYWORDS for e in entries):
        return None, []
    real, virtual = set(), set()
    for entry in entries:
        if entry.lower() in ARCH_KEYWORDS:
            continue
        arch, is_real = parse_arch(entry)
        (real if is_real else virtual).add(arch)
    virtual -= real  # "89" compiles SASS and PTX for 8.9: only the SASS has a report
    return sorted(real, key=arch_order), sorted(virtual, key=arch_order)


def arch_order(arch):
    return arch.number, arch.suffix


def parse_ptxas(path, source):
    """Kernels (entry functions) of one ptxas -v report, by the architecture they were compiled for."""
    by_arch = {}
    current = None
    in_entry = False
    with open(path, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            m = re.search(r"Compiling entry function '([^']+)' for '([^']+)'", line)
            if m:
                kernels = by_arch.setdefault(m.group(2), {})
                current = kernels.setdefault(m.group(1), Kernel(m.group(1), source))
                in_entry = True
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
    return by_arch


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
    path = os.path.join(source_dir, "encodings", "variant_kinds.h")
    if os.path.isfile(path):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for name, code in re.findall(r"\b(Mode[A-Za-z0-9]+)\s*=\s*(\d+)", text):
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


def resident_warps(registers, shared, threads, limits):
    """Warps per SM of the given limits for blocks of `threads` threads."""
    warps_per_block = threads // 32
    block_shared = shared + threads * FRAME_SHARED_PER_THREAD
    if registers > limits.thread_registers or block_shared > limits.block_shared:
        return 0
    unit = limits.register_unit
    per_warp = -(-max(registers, 1) * 32 // unit) * unit
    by_registers = (limits.registers // per_warp) // warps_per_block
    allocated = -(-(block_shared + limits.reserved) // limits.shared_unit) * limits.shared_unit
    by_shared = limits.shared // allocated
    blocks = min(by_registers, by_shared, limits.warps // warps_per_block, limits.blocks)
    return blocks * warps_per_block


def matches(name, patterns):
    return any(fnmatch.fnmatchcase(name, p) for p in patterns)


def table(kernels, have_sass, limits):
    """The kernels' rows; without limits (a compute capability this table does not know), no occupancy columns."""
    head = ["kernel", "source", "registers", "stack", "spill st", "spill ld", "smem", "cmem", "SASS"]
    head += [f"warps/SM @{t}" for t in BLOCK_SIZES] if limits else []
    rows = ["| " + " | ".join(head) + " |", "|" + "|".join(["---"] * 2 + ["---:"] * (len(head) - 2)) + "|"]
    for k in sorted(kernels.values(), key=lambda k: (k.source, k.name)):
        constant = "+".join(f"{v}" for _, v in sorted(k.constant.items())) or "-"
        sass = str(k.sass) if k.sass is not None else ("-" if have_sass else "n/a")
        occupancy = [f"{w} ({100 * w // limits.warps}%)" for w in
                     (resident_warps(k.registers, k.shared, t, limits) for t in BLOCK_SIZES)] if limits else []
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


def intro(occupancy_of):
    return ("Registers per thread, stack frame, spill stores and loads, static shared memory and constant banks "
            "in bytes; SASS instructions (NOPs left out); resident warps per SM of " + occupancy_of + " that "
            f"registers and shared memory allow with {FRAME_SHARED_PER_THREAD} bytes of dynamic shared memory per "
            "thread, at " + ", ".join(str(t) for t in BLOCK_SIZES) + " threads per block.\n\n")


def limits_line(arch):
    lim = arch.limits
    if lim is None:
        return (f"Compute capability {arch.capability}: its occupancy limits are not known to this table (known: "
                + ", ".join(ARCH_LIMITS) + "), so the warps per SM are left out.\n\n")
    return (f"Compute capability {arch.capability}: at most {lim.warps} warps and {lim.blocks} blocks per SM, "
            f"{lim.registers} registers and {lim.shared // KIB} KiB of shared memory per SM, "
            f"{lim.block_shared // KIB} KiB per block.\n\n")


def document(sections, have_sass, ptx_only):
    """The Markdown text: one table for one architecture, else one section per architecture."""
    if len(sections) == 1 and sections[0][0].limits:
        arch, kernels = sections[0]
        text = (f"# Kernel resources, {arch.name}\n\n"
                + intro(f"compute capability {arch.capability} (of {arch.limits.warps})")
                + table(kernels, have_sass, arch.limits))
    elif sections:
        parts = [f"# Kernel resources, {', '.join(a.name for a, _ in sections)}\n\n"
                 + intro("the section's compute capability")[:-1]]
        for arch, kernels in sections:
            parts.append(f"## {arch.name}\n\n" + limits_line(arch) + table(kernels, have_sass, arch.limits))
        text = "\n".join(parts)
    else:
        text = "# Kernel resources\n\nThe build compiles no architecture to SASS, so ptxas reported no kernel.\n"
    if ptx_only:
        text += ("\n" + ", ".join(f"compute_{a.name[3:]}" for a in ptx_only)
                 + ": PTX only, compiled by the driver when loaded; ptxas reports nothing for it.\n")
    if sections and not have_sass:
        text += "\nSASS counts need cuobjdump and nvdisasm, which were not found.\n"
    return text


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="the cuda build directory")
    parser.add_argument("--out", help="Markdown file to write (default BUILD/resource_table.md)")
    parser.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="the source tree (for the work mode names)")
    parser.add_argument("--arch", action="append", default=[],
                        help="the architectures whose code is read, as CMAKE_CUDA_ARCHITECTURES lists them "
                             "(default: every one in the reports)")
    parser.add_argument("--check", action="store_true", help="fail on a spill or a hot route over budget")
    parser.add_argument("--quiet", action="store_true", help="write the table without printing it")
    args = parser.parse_args(argv)

    try:
        wanted, ptx_only = requested_archs(args.arch)  # before anything is read
    except ArchError as e:
        print(f"resource table: {e}", file=sys.stderr)
        return 1

    by_arch = {}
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
            for name, kernels in parse_ptxas(report, source).items():
                by_arch.setdefault(name, {}).update(kernels)
            if os.path.isfile(obj):
                objects.append(obj)

    try:
        if wanted is None:
            wanted = sorted({parse_arch(name)[0] for name in by_arch}, key=arch_order)
            if not wanted:
                raise ArchError(f"no kernels in ptxas reports under {args.build} "
                                "(configure with -DVARNHOLD_RESOURCE_REPORT=ON)")
        for arch in wanted:
            if not by_arch.get(arch.name):
                raise ArchError(f"no {arch.name} kernels in ptxas reports under {args.build} "
                                "(configure with -DVARNHOLD_RESOURCE_REPORT=ON)")
    except ArchError as e:
        print(f"resource table: {e}", file=sys.stderr)
        return 1

    cuobjdump, nvdisasm = find_tool("cuobjdump"), find_tool("nvdisasm")
    sections = []
    for arch in wanted:
        kernels = by_arch[arch.name]
        if cuobjdump:
            add_object_details(kernels, objects, cuobjdump, nvdisasm, arch.name)
        demangle(kernels, args.source)
        sections.append((arch, kernels))
    have_sass = bool(cuobjdump and nvdisasm)

    text = document(sections, have_sass, ptx_only)
    out = args.out or os.path.join(args.build, "resource_table.md")
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)
    if not args.quiet:
        print(text, end="")

    if args.check:
        if not sections:
            print("resource table: no architecture with SASS to check", file=sys.stderr)
            return 1
        failed = False
        for arch, kernels in sections:
            found = problems(kernels)
            for p in found:
                print(f"resource table: {arch.name}: {p}", file=sys.stderr)
            if found:
                failed = True
            else:
                print(f"resource table: {arch.name}: {len(kernels)} kernels, no spill, hot routes inside their budget")
        if failed:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
