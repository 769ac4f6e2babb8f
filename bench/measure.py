"""The one timing routine every competitor goes through, and peak extra memory of one call."""

from __future__ import annotations

import ctypes
import gc
import multiprocessing
import os
import resource
import time
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass
from typing import Any, Callable, TypeVar

Result = TypeVar("Result")

# The freed buffers the native module keeps for reuse.
KEPT_BUFFERS = 8
PEAK_RSS_METHOD = (
    "Peak extra memory is measured in a new process for each point (MiB, 2**20 bytes), once the worker "
    "has timed every point: each new process takes memory and gives it back as it ends, which on a "
    "virtual machine that hands free memory back to its host slows the calls timed next. It warms the "
    f"module up on a tiny input, then makes one fit and measures it. The module keeps up to {KEPT_BUFFERS}"
    " freed buffers (256 MiB together) for its next buffers of their size, so in a process that had run "
    "earlier points a call could reuse theirs and count none of its own. A transform can still take those"
    " the fit freed, so transforms follow, each output held, until one counts at least its output's size,"
    f" or {KEPT_BUFFERS + 1} have been made; the last is reported. First glibc's malloc_trim hands memory "
    "freed earlier back to the kernel, so a call reusing it counts too; then writing 5 to "
    "/proc/self/clear_refs makes Linux reset the process's peak resident set size (VmHWM in "
    "/proc/self/status) to the current one; we read VmRSS, make the call, and report VmHWM minus that "
    "VmRSS. The kernel tracks the peak, so nothing is sampled and short spikes inside the call are "
    "caught. It counts what the call leaves resident too: the fitted encoder and the buffers the module "
    "keeps after fit, the returned array after transform."
)


@dataclass(frozen=True)
class Timing:
    seconds: float
    repeats: int


def time_best(call: Callable[[], Any], max_repeats: int, budget_seconds: float) -> tuple[Timing, Any]:
    """Best wall time of up to max_repeats calls, and the last call's result. Repeating stops once the
    calls add up to the budget, but not before the second call: the first writes into memory the process
    has not touched yet and can take several times longer (a 128 MB numpy.copy: 350 ms against 35 ms)."""
    durations: list[float] = []
    result = None
    gc.collect()
    gc.disable()
    try:
        while len(durations) < max_repeats and (len(durations) < 2 or sum(durations) < budget_seconds):
            # Drop the previous output first so repeats do not pile up memory.
            result = None
            start = time.perf_counter()
            result = call()
            durations.append(time.perf_counter() - start)
    finally:
        gc.enable()
    return Timing(min(durations), len(durations)), result


def _status_bytes(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"/proc/self/status has no {field}")


def _release_free_heap() -> None:
    ctypes.CDLL(None).malloc_trim(0)


def _reset_peak_rss() -> None:
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def peak_rss_measurable() -> bool:
    try:
        _release_free_heap()
        _reset_peak_rss()
        _status_bytes("VmHWM")
    except (AttributeError, OSError, RuntimeError):
        return False
    return True


def peak_extra_rss(call: Callable[[], Any]) -> tuple[int, Any]:
    """Bytes the resident set grew to above its level before the call, at its highest, and the result."""
    gc.collect()
    _release_free_heap()
    _reset_peak_rss()
    before = _status_bytes("VmRSS")
    result = call()
    return _status_bytes("VmHWM") - before, result


def in_new_process(function: Callable[..., Result], *arguments: Any) -> Result:
    """function(*arguments), run in a newly started process (spawned, not forked, so that it inherits no
    memory of this one) and returned from it. function and its arguments must pickle."""
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        return pool.submit(function, *arguments).result()


def busy_cpu_seconds() -> float:
    """CPU seconds the whole machine has spent busy since boot, time stolen by the hypervisor included."""
    with open("/proc/stat") as stat:
        user, nice, system, _idle, _iowait, irq, softirq, steal = (int(value) for value in stat.readline().split()[1:9])
    return (user + nice + system + irq + softirq + steal) / os.sysconf("SC_CLK_TCK")


def own_cpu_seconds() -> float:
    """CPU seconds of this process and of the children it has waited for."""
    usages = [resource.getrusage(who) for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)]
    return sum(usage.ru_utime + usage.ru_stime for usage in usages)
