"""Many threads at once, many calls in a row, and an interrupt mid-call: results stay those of a single
thread, memory and reference counts stay where they were, and the process stays healthy.

Run as a script, it prints the outcomes of the threaded run as JSON, for the worker pool sizes test."""

import gc
import hashlib
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from reference_model import F32, F64, PanicException, random_problem

THREADS = 16


def outcome(call):
    """What a call gives, in a form threads can compare: the result's type, shape and bytes, or the
    exception's type and text."""
    try:
        result = call()
    except BaseException as failure:  # PanicException derives from BaseException
        return f"{type(failure).__name__}: {failure}"
    return f"{result.dtype} {result.shape} {hashlib.sha256(result.tobytes()).hexdigest()}"


def width_calls(width):
    """Named calls of one width, successful and failing, with encoders that every caller shares."""
    name = width.dtype.__name__
    data, target = random_problem(1, width.dtype, rows=300, category_counts=(2, 7, 60))
    # Long enough to be fitted on the pool in chunks, with one column grouped by sorting.
    long_data, long_target = random_problem(2, width.dtype, rows=150_000, category_counts=(3, 5000, 10**9))
    shared = width.encoder.fit(data, target)
    shared_long = width.encoder.fit(long_data, long_target, 0.5, 4)
    return {
        f"{name} fit": lambda: width.encoder.fit(data, target, 0.5, 3).transform(data),
        f"{name} fit by keyword": lambda: width.encoder.fit(target=target, data=data, min_samples_leaf=1).transform(
            data
        ),
        f"{name} long fit": lambda: width.encoder.fit(long_data, long_target).transform(long_data[:3000]),
        f"{name} shared transform": lambda: shared.transform(data[::-1]),
        f"{name} shared long transform": lambda: shared_long.transform(long_data[::9]),
        f"{name} unseen category": lambda: shared.transform(data + 1000),
        f"{name} extra column": lambda: shared.transform(np.hstack([data, data[:, :1]])),
        f"{name} empty target": lambda: width.encoder.fit(data, target[:0]),
        f"{name} wrong dtype": lambda: width.encoder.fit(data.astype(np.int32), target),
        f"{name} bad smoothing": lambda: width.encoder.fit(data, target, "x"),
        f"{name} negative min_samples_leaf": lambda: width.encoder.fit(data, target, 1.0, -1),
    }


def build_calls():
    return {**width_calls(F64), **width_calls(F32)}


def run_concurrently(calls, names, threads, rounds):
    """Every thread makes every named call `rounds` times, in an order of its own, all threads starting
    together; gives each call's outcomes over all threads."""
    start = threading.Barrier(threads)
    outcomes = {name: [] for name in names}

    def work(seed):
        order = names * rounds
        random.Random(seed).shuffle(order)
        start.wait()
        for name in order:
            outcomes[name].append(outcome(calls[name]))

    workers = [threading.Thread(target=work, args=(seed,)) for seed in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return outcomes


@pytest.fixture(scope="module")
def calls():
    return build_calls()


@pytest.fixture(scope="module")
def single_thread_outcomes(calls):
    return {name: outcome(call) for name, call in calls.items()}


@pytest.mark.parametrize(
    ("selection", "threads", "rounds"),
    [("every call", THREADS, 3), ("long fits only", 8, 2)],
)
def test_concurrent_calls_agree_with_a_single_thread(calls, single_thread_outcomes, capsys, selection, threads, rounds):
    names = [name for name in calls if selection == "every call" or name.endswith("long fit")]
    outcomes = run_concurrently(calls, names, threads, rounds)
    for name in names:
        assert outcomes[name] == [single_thread_outcomes[name]] * threads * rounds, name
    failing = sum(not single_thread_outcomes[name].startswith("float") for name in names)
    with capsys.disabled():
        print(
            f"\nconcurrency ({selection}): {threads} threads, {len(names) * rounds} calls each"
            f" ({failing * rounds} of them failing), all as in a single thread"
        )


@pytest.mark.parametrize("workers", ["1", "2", "3", "8"])
def test_concurrent_calls_agree_for_any_pool_size(single_thread_outcomes, workers):
    run = subprocess.run(
        [sys.executable, "-W", "error", __file__],
        env=dict(os.environ, RAYON_NUM_THREADS=workers),
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stderr[-5000:]
    for name, outcomes in json.loads(run.stdout).items():
        assert set(outcomes) == {single_thread_outcomes[name]}, f"{name} with RAYON_NUM_THREADS={workers}"


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.unsanitized_allocator
def test_many_calls_hold_no_memory(calls, capsys):
    # Long calls would make the loop slow without adding kinds of calls.
    names = [name for name in calls if "long" not in name]
    for _ in range(300):
        for name in names:
            outcome(calls[name])
    gc.collect()
    before = resident_bytes()
    rounds = 2500
    for _ in range(rounds):
        for name in names:
            outcome(calls[name])
    gc.collect()
    after = resident_bytes()
    with capsys.disabled():
        print(
            f"\nleak loop: {rounds * len(names)} calls after warm-up; resident memory"
            f" {before / 2**20:.1f} MiB before, {after / 2**20:.1f} MiB after"
        )
    # Each call copies kilobytes: a copy kept per call would add tens of megabytes.
    assert after - before < 4 * 2**20


class Number:
    """A number that is its own object, so that its reference count is its alone."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return float(self.value)

    def __index__(self):
        return int(self.value)


@pytest.mark.parametrize("width", [F64, F32], ids=["f64", "f32"])
def test_calls_leave_reference_counts_as_they_were(width):
    data, target = random_problem(3, width.dtype, rows=50, category_counts=(3, 9))
    unseen = data + 1000
    smoothing, min_samples_leaf, negative = Number(0.5), Number(3), Number(-1)
    keywords = {"data": data, "target": target, "smoothing": smoothing}
    encoder = width.encoder.fit(data, target)
    slice_box = type(encoder.transform(data).base)
    watched = [data, target, unseen, smoothing, min_samples_leaf, negative, encoder]
    watched += [width.encoder, slice_box, PanicException, *keywords.values()]
    failing_calls = [
        lambda: encoder.transform(unseen),
        lambda: encoder.transform(np.hstack([data, data])),
        lambda: width.encoder.fit(data, target[:0], smoothing, min_samples_leaf),
        lambda: width.encoder.fit(data, target, smoothing, negative),
        lambda: width.encoder.fit(data, target, data),
        lambda: width.encoder.fit(data, unseen.astype(np.int16)),
        lambda: width.encoder.fit(data, target, smoothing, min_samples_leaf, 5),
    ]

    def calls():
        results = [
            width.encoder.fit(data, target, smoothing, min_samples_leaf).transform(data),
            width.encoder.fit(**keywords).transform(data),
            encoder.transform(data),
        ]
        for call in failing_calls:
            outcome(call)
        return results

    calls()
    before = [sys.getrefcount(item) for item in watched]
    for _ in range(500):
        results = calls()
    # Only the variable holds the result, only the result holds its holder, and the holder holds nothing
    # further (getrefcount counts its own argument too).
    while results:
        result = results.pop()
        # Counted outside the assert, whose rewriting would hold references of its own.
        counts = (sys.getrefcount(result), sys.getrefcount(result.base))
        assert counts == (2, 2)
        assert getattr(result.base, "base", None) is None
    del result
    gc.collect()
    assert [sys.getrefcount(item) for item in watched] == before


INTERRUPTED_FIT = textwrap.dedent(
    """
    import itertools, json, signal, time
    import numpy as np
    from zelvane_encoders import TargetEncoder_f64

    rng = np.random.default_rng(0)
    rows = 2_000_000
    data = rng.permutation(2 * rows).reshape(rows, 2).astype(np.float64)
    target = rng.standard_normal(rows)
    returned, statements_after_call, interrupts = [], [], []

    def on_interrupt(signum, frame):
        interrupts.append({"returned": len(returned), "statements after call": len(statements_after_call)})
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_interrupt)
    print("fitting", flush=True)
    try:
        # starmap and extend store the encoder without going back to the interpreter loop, the
        # only place a pending interrupt is raised.
        returned.extend(itertools.starmap(TargetEncoder_f64.fit, [(data, target)]))
        statements_after_call.append(True)
        time.sleep(60)
    except KeyboardInterrupt:
        pass
    query = data[::1000]
    refitted = TargetEncoder_f64.fit(data, target).transform(query)
    interrupted = returned[0].transform(query)
    print(json.dumps({"interrupts": interrupts, "same result after refit": bool((interrupted == refitted).all())}))
    """
)


def test_interrupt_during_fit_arrives_after_the_call_returns():
    child = subprocess.Popen(
        [sys.executable, "-W", "error", "-c", INTERRUPTED_FIT],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert child.stdout.readline() == "fitting\n"
    time.sleep(0.1)  # into the fit, which takes several tenths of a second
    child.send_signal(signal.SIGINT)
    stdout, stderr = child.communicate(timeout=300)
    assert child.returncode == 0, stderr
    assert stderr == ""
    report = json.loads(stdout)
    # One interrupt, raised once the call had returned its encoder and before anything else ran; the
    # process fits and transforms as before.
    assert report == {"interrupts": [{"returned": 1, "statements after call": 0}], "same result after refit": True}


WRITTEN_DURING_FIT = textwrap.dedent(
    """
    import threading, time
    import numpy as np
    from zelvane_encoders import TargetEncoder_f64

    rng = np.random.default_rng(0)
    rows = 1 << 18
    target = rng.standard_normal(rows)
    # A column of few codes is summed where it lies; one of many is grouped from a copy.
    columns = [rng.integers(0, codes, size=(rows, 1)).astype(np.float64) for codes in (50, 100_000)]
    # Keys that leave the range a fit found first, or make the column one of fractions or sparse numbers.
    strays = [1e12, -1e12, 0.5, float("nan"), 3e5, -7.0]
    stop = threading.Event()

    # Each stray is there half the time, so that a fit may find the range without it and meet it later.
    def write():
        step = 0
        while not stop.is_set():
            for column in columns:
                row = step * 7919 % rows
                kept = column[row, 0]
                column[row, 0] = strays[step % len(strays)]
                column[row, 0] = kept
            step += 1

    writer = threading.Thread(target=write)
    writer.start()
    fits = 0
    deadline = time.monotonic() + 2
    try:
        while fits < 20 or time.monotonic() < deadline:
            TargetEncoder_f64.fit(columns[fits % 2], target)
            fits += 1
    finally:
        stop.set()
        writer.join()
    print(fits)
    """
)


# A caller must not write the data while fit runs, but doing so may only spoil the encodings: the fit reads
# keys where they lie, and no key, however it changes between two reads, sends a write out of bounds.
def test_keys_written_during_fit_never_corrupt_memory():
    run = subprocess.run(
        [sys.executable, "-W", "error", "-c", WRITTEN_DURING_FIT], capture_output=True, text=True, timeout=600
    )
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    assert int(run.stdout) >= 20


if __name__ == "__main__":
    calls = build_calls()
    print(json.dumps(run_concurrently(calls, list(calls), THREADS, 1)))
