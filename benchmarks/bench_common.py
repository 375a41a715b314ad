"""Helpers shared by the benchmarks that run each measurement in a child
process: the mass-list workloads, the pinned child runner, the idle check."""

import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

SYMBOLS = ["H", "B", "C", "N", "O", "F", "Na", "Si", "P", "S", "Cl", "K", "As", "Br", "I"]
CHNOPS = {"C": 60, "H": 120, "N": 10, "O": 20, "P": 4, "S": 4}
DEFAULT_SHARED = Path(__file__).resolve().parents[2] / "shared" / "bench"
CORES = os.cpu_count() or 1


def bounds_arrays(maxima):
    """Lower and upper bounds in the module's element order; minima are 0."""
    lo = np.zeros(15, dtype=np.int32)
    hi = np.zeros(15, dtype=np.int32)
    for symbol, count in maxima.items():
        hi[SYMBOLS.index(symbol)] = count
    return lo, hi


def w1_masses():
    return np.random.default_rng(1).uniform(100.0, 1000.0, 20_000)


# W5's masses: the 10,000 measured masses (27-500 Da) of the mass list of the
# formula-generator benchmark of the CDK 2.0 paper (repository cdk/cdk-paper-3,
# folder formula_generator_evaluation, GPL-2.0), one per line; read from
# shared_dir, never copied into this repository.
W5_FILE = "gnps_masses_0_500.txt"


def w5_available(shared_dir):
    """Whether W5's masses are there; else prints why W5 is left out."""
    if (Path(shared_dir) / W5_FILE).is_file():
        return True
    print(f"W5 left out: no {W5_FILE} in {shared_dir} (give its folder with --shared DIR)", flush=True)
    return False


def w5_masses(shared_dir):
    return np.loadtxt(Path(shared_dir) / W5_FILE, dtype=np.float64)


def parse_threads(text):
    """"1,all" -> [1, CORES]."""
    return [CORES if t.strip() == "all" else int(t) for t in text.split(",")]


def child_env(threads, site_dir=None):
    """The environment of a child run at `threads` threads with the build in
    `site_dir` first on its path."""
    # NumPy's OpenBLAS would otherwise start OMP_NUM_THREADS threads of its
    # own for the inputs' one matrix product, and they spin for a while after
    # it, on the cores the call is timed on.
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    if site_dir:
        env["PYTHONPATH"] = str(site_dir)
    return env


def last_json(stdout):
    return json.loads(stdout.strip().splitlines()[-1])


def run_child(args, threads, site_dir=None):
    """Runs this interpreter on `args` pinned to cores 0..threads-1 with
    OMP_NUM_THREADS=threads; returns the JSON of its last output line."""
    cmd = ["taskset", "-c", f"0-{threads - 1}", sys.executable, *map(str, args)]
    done = subprocess.run(cmd, env=child_env(threads, site_dir), capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"child {args} exited with {done.returncode}:\n{done.stderr[-2000:]}")
    return last_json(done.stdout)


def run_together(args, site_dir=None, cores=CORES):
    """Runs `cores` one-thread children of this interpreter on `args`, child i
    pinned to core i. Each prints a line once it is ready to time and waits
    for a line on its stdin, which all get once all are ready, so that their
    timed calls overlap. Returns the JSON of each one's last output line."""
    env = child_env(1, site_dir)
    children = [subprocess.Popen(["taskset", "-c", str(core), sys.executable, *map(str, args)], env=env, text=True,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                for core in range(cores)]
    ready = [child.stdout.readline() for child in children]
    for child in children:
        if child.poll() is None:
            child.stdin.write("go\n")
            child.stdin.flush()  # communicate() closes it
    outputs = [(child.communicate(), child.returncode) for child in children]
    for core, (line, ((stdout, stderr), code)) in enumerate(zip(ready, outputs)):
        if code != 0 or not line:
            raise RuntimeError(f"child {args} on core {core} exited with {code}:\n{stderr[-2000:]}")
    return [last_json(stdout) for (stdout, _), _ in outputs]


def timed(fn, *args):
    """(seconds, result) of one call."""
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


def median_of(runs, key):
    return statistics.median(run[key] for run in runs)


def _cpu_times():
    """Per CPU: (idle ticks, total ticks) from /proc/stat."""
    times = {}
    for line in Path("/proc/stat").read_text().splitlines():
        name, *fields = line.split()
        if name.startswith("cpu") and name != "cpu":
            ticks = [int(f) for f in fields[:8]]  # user .. steal; guest is inside user
            times[name] = (ticks[3] + ticks[4], sum(ticks))
    return times


def idle_cores(interval=0.5, threshold=0.9):
    """How many cores were at least `threshold` idle over `interval` seconds."""
    before = _cpu_times()
    time.sleep(interval)
    after = _cpu_times()
    idle = 0
    for cpu, (idle_ticks, total) in after.items():
        elapsed = total - before[cpu][1]
        if elapsed > 0 and (idle_ticks - before[cpu][0]) / elapsed >= threshold:
            idle += 1
    return idle
