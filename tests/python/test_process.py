"""The module inside a real process: forked children, daemon threads at interpreter exit, threads that
keep running while others fit. Every program runs in a subprocess with a timeout; forked children end
themselves with an alarm should they hang, so no process is left behind."""

import os
import subprocess
import sys
import textwrap

import pytest

# The forked children's own deadline, well inside the subprocess's timeout.
CHILD_ALARM_SECONDS = 30
TIMEOUT_SECONDS = 240

PREAMBLE = textwrap.dedent(
    f"""
    import os, signal, sys, threading, time, warnings
    import numpy as np
    from zelvane_encoders import TargetEncoder_f64

    # Python 3.12 and later warn that a fork of a process with threads, the pool's among them, may
    # deadlock the child: what these programs check is that it does not.
    warnings.filterwarnings("ignore", category=DeprecationWarning, message=".*fork.*")
    rng = np.random.default_rng(0)
    rows = 300_000
    # Large enough for fit to copy and fit on the pool.
    data = rng.integers(0, 50, (rows, 8)).astype(np.float64)
    target = rng.standard_normal(rows)

    def encoded():
        return TargetEncoder_f64.fit(data, target).transform(data[:1000])

    def encoded_for_map(_):
        "encoded() for a pool's map, which sends its function by name."
        return encoded()

    def pool_threads():
        names = []
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{{task}}/comm") as comm:
                    names.append(comm.read().strip())
            except FileNotFoundError:
                pass
        return sum(name.startswith("zelvane-work") for name in names)

    def in_child(work):
        "Runs work() in a forked child, which ends itself should it hang; gives the child's exit code."
        pid = os.fork()
        if pid == 0:
            signal.alarm({CHILD_ALARM_SECONDS})
            try:
                code = work()
            except BaseException as failure:
                print(f"child: {{failure!r}}", file=sys.stderr, flush=True)
                code = 1
            os._exit(code)
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    """
)

FORK_PROGRAMS = {
    # The child has none of the parent's workers; it sizes a pool of its own from the environment as it
    # stands in the child, and the parent's pool stays as it was.
    "fork after a fit": """
        os.environ["RAYON_NUM_THREADS"] = "2"
        expected = encoded()
        assert pool_threads() == 2
        os.environ["RAYON_NUM_THREADS"] = "3"

        def child():
            assert pool_threads() == 0
            same = (encoded() == expected).all()
            return 0 if same and pool_threads() == 3 else 2

        for _ in range(3):
            assert in_child(child) == 0
        assert (encoded() == expected).all() and pool_threads() == 2
        """,
    # Children of children: each generation gets its own pool.
    "fork of a forked child": """
        expected = encoded()
        grandchild = lambda: 0 if (encoded() == expected).all() else 2
        assert in_child(lambda: in_child(grandchild) if (encoded() == expected).all() else 2) == 0
        """,
    "multiprocessing pool under fork": """
        import multiprocessing
        expected = encoded()
        context = multiprocessing.get_context("fork")
        with context.Pool(2, initializer=signal.alarm, initargs=({alarm},)) as pool:
            results = pool.map_async(encoded_for_map, range(4)).get({alarm})
            pool.close()
            pool.join()
        assert all((result == expected).all() for result in results)
        """,
    # A freed result's memory is kept for the next result of its size: a child forked meanwhile takes its own
    # copy of it, and neither process's results reach the other's.
    "fork while freed results are kept": """
        encoder = TargetEncoder_f64.fit(data, target)
        expected = encoder.transform(data).copy()
        encoder.transform(data)

        def child():
            results = [encoder.transform(data) for _ in range(3)]
            return 0 if all((result == expected).all() for result in results) else 2

        held = encoder.transform(data)
        assert in_child(child) == 0
        assert (held == expected).all() and (encoder.transform(data) == expected).all()
        """,
    # The parent's workers, and perhaps the pool's locks, are busy with another thread's fit at the fork.
    "fork while another thread fits": """
        expected = encoded()
        fitting = threading.Event()
        done = threading.Event()

        def fit_until_done():
            while not done.is_set():
                fitting.set()
                TargetEncoder_f64.fit(data, target)

        fitter = threading.Thread(target=fit_until_done)
        fitter.start()
        fitting.wait()
        codes = []
        for _ in range(3):
            time.sleep(0.02)
            codes.append(in_child(lambda: 0 if (encoded() == expected).all() else 2))
        done.set()
        fitter.join()
        assert codes == [0] * 3, codes
        """,
}


def run_program(body, timeout=TIMEOUT_SECONDS):
    return subprocess.run(
        [sys.executable, "-c", PREAMBLE + textwrap.dedent(body)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


# GCC 12's AddressSanitizer takes no lock of its allocator around fork: a child forked while another thread
# allocates may inherit the allocator's lock held, and its first allocations then wait on it forever (seen: the
# child's new workers blocked on the sanitizer's size-class lock as they start). The C library's malloc, which
# the module runs on everywhere else, locks its arenas around fork.
UNDER_PRELOADED_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
FORK_WHILE_ALLOCATING = "fork while another thread fits"


@pytest.mark.parametrize(
    "program",
    [
        pytest.param(
            name,
            marks=pytest.mark.skipif(
                UNDER_PRELOADED_ASAN and name == FORK_WHILE_ALLOCATING,
                reason="the preloaded AddressSanitizer's allocator is not safe to fork while another thread allocates",
            ),
        )
        for name in FORK_PROGRAMS
    ],
)
def test_forked_children_fit_as_the_parent_does(program):
    run = run_program(FORK_PROGRAMS[program].replace("{alarm}", str(CHILD_ALARM_SECONDS)))
    assert (run.returncode, run.stderr) == (0, "")


DAEMONS_AT_EXIT = """
    def fit_forever():
        while True:
            TargetEncoder_f64.fit(data, target)

    for _ in range(4):
        threading.Thread(target=fit_forever, daemon=True).start()
    time.sleep(0.3)
    """


@pytest.mark.parametrize(("ending", "status"), [("", 0), ("sys.exit(3)", 3)])
def test_daemon_threads_inside_fit_let_the_interpreter_exit(ending, status):
    # Threads still inside fit when the interpreter finalizes must neither crash nor hold up the exit.
    for _ in range(8):
        run = run_program(DAEMONS_AT_EXIT + ending, timeout=60)
        assert (run.returncode, run.stderr) == (status, "")


def test_threads_keep_running_while_fits_wait_for_a_busy_pool():
    # With one worker busy with the long fit's columns, the short fits wait for the pool again and again.
    # Waiting with the interpreter lock held kept the ticking thread stopped for most of the long fit;
    # it must only ever be held up briefly.
    program = """
        long_data = rng.integers(0, 1000, (2_000_000, 12)).astype(np.float64)
        long_target = rng.standard_normal(2_000_000)
        TargetEncoder_f64.fit(data, target)
        started = time.perf_counter()
        TargetEncoder_f64.fit(long_data, long_target)
        alone = time.perf_counter() - started

        gaps = []
        long_done = threading.Event()

        def tick():
            last = time.perf_counter()
            while not long_done.is_set():
                time.sleep(0.001)
                now = time.perf_counter()
                gaps.append(now - last)
                last = now

        def short_fits():
            while not long_done.is_set():
                # One target value: nearly all of the call is the pooled copy of the data.
                TargetEncoder_f64.fit(data, target[:1])

        def long_fit():
            TargetEncoder_f64.fit(long_data, long_target)
            long_done.set()

        threads = [threading.Thread(target=work) for work in (tick, long_fit, short_fits)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(f"long fit alone {alone:.2f} s, worst tick gap {max(gaps):.3f} s", file=sys.stderr)
        sys.exit(0 if max(gaps) < alone / 4 else 1)
        """
    run = subprocess.run(
        [sys.executable, "-c", PREAMBLE + textwrap.dedent(program)],
        capture_output=True,
        text=True,
        timeout=TIMEOUT_SECONDS,
        env={**os.environ, "RAYON_NUM_THREADS": "1"},
    )
    assert run.returncode == 0, run.stderr
