"""The python section of quilan-bench (bench_python.cpp starts it with the
interpreter of a virtual environment holding the package): the package's
keep-alive call rate against the C library's on the same quilan-serve, on
eight threads against one, against http.client with ElementTree, and
quilan.parse against ElementTree and lxml on a 20 MB reply. Prints rows as
the benchmark's harness does.

The machine is shared and its speed drifts by more than the figures
differ, so contenders are timed in turn, ROUNDS times: a rate is the
median of its stretches, and a ratio the median of the ratios of the
stretches timed next to each other."""

import argparse
import base64
import gc
import http.client
import os
import statistics
import subprocess
import threading
import time
import xml.etree.ElementTree as ET

import quilan

WARM_UP = 200
BUDGET = 1.0
ROUNDS = 5


def row(name, value, unit, ratio=0.0, reference=None, target=0.0):
    line = f"  {name:<44} {value:12.1f} {unit:<10}"
    if ratio > 0 and reference:
        line += f" {ratio:7.2f}x {reference}"
    if target > 0:
        line += f" (target >= {target:.2f}: {'met' if ratio >= target else 'MISSED'})"
    print(line, flush=True)


def note(text):
    print(f"  - {text}", flush=True)


def rate(call, budget=BUDGET):
    """Calls per second of call over about budget seconds, after a warm-up."""
    for _ in range(WARM_UP):
        call()
    calls = 0
    start = time.monotonic()
    while time.monotonic() - start < budget:
        call()
        calls += 1
    return calls / (time.monotonic() - start)


def handle(args):
    return quilan.Server("127.0.0.1", port=args.port, transport="http", user=args.user,
                         password=os.environ["QN_BENCH_PASSWORD"], server_type="truvo",
                         keep_alive=True, timeout=10)


def threaded_rate(args, threads, budget=1.5):
    """Calls per second of all threads together, each with a handle, all
    counting over the same stretch."""
    counts = [0] * threads
    ready = threading.Barrier(threads + 1)
    stop = threading.Event()

    def work(i):
        with handle(args) as s:
            for _ in range(WARM_UP):
                s.invoke("volume-list")
            ready.wait()
            n = 0
            while not stop.is_set():
                s.invoke("volume-list")
                n += 1
            counts[i] = n

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    ready.wait()
    start = time.monotonic()
    time.sleep(budget)
    stop.set()
    for w in workers:
        w.join()
    return sum(counts) / (time.monotonic() - start)


def stdlib_rate(args):
    """What a Python user writes without the package: http.client with
    keep-alive, the request document by hand, ElementTree on the reply."""
    conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=10)
    token = base64.b64encode(f"{args.user}:{os.environ['QN_BENCH_PASSWORD']}".encode()).decode()
    headers = {"Content-Type": "text/xml", "Authorization": f"Basic {token}"}
    body = b'<?xml version="1.0" encoding="UTF-8"?><quilan version="1.0"><volume-list/></quilan>'

    def call():
        conn.request("POST", "/apis/XMLrequest", body, headers)
        reply = conn.getresponse().read()
        results = ET.fromstring(reply).find("{http://quilan.example/dorvan/admin}results")
        if results is None or results.get("status") != "passed":
            raise RuntimeError(f"the call failed: {reply[:200]!r}")

    try:
        return rate(call)
    finally:
        conn.close()


def document(target_bytes):
    """The benchmark's reply shape (bench/docgen.cpp): records with an id
    and five leaves, every fourth with entities in its text."""
    parts = ['<?xml version="1.0" encoding="UTF-8"?><quilan><results status="passed">']
    size = len(parts[0])
    i = 0
    while size < target_bytes:
        note_text = "a &amp; b &lt; c" if i % 4 == 0 else "plain text here"
        rec = (f'<record id="{i}"><name>volume_{i:08d}</name><size>{i * 4096}</size>'
               f"<state>online</state><owner>admin</owner><note>{note_text}</note></record>")
        parts.append(rec)
        size += len(rec)
        i += 1
    parts.append("</results></quilan>")
    return "".join(parts).encode()


def best_parse_times(data, parsers, rounds=5):
    """The fastest parse of each parser, taken in turn round by round;
    freeing a tree is left out of the time."""
    best = {name: float("inf") for name in parsers}
    for _ in range(rounds):
        for name, parse in parsers.items():
            gc.collect()
            start = time.perf_counter()
            tree = parse(data)
            elapsed = time.perf_counter() - start
            del tree
            best[name] = min(best[name], elapsed)
    return best


def c_rate(args, threads=1):
    """The C library's keep-alive rate on threads handles, measured by
    quilan-bench itself."""
    out = subprocess.run([args.c_loop, "--invoke-rate", str(args.port), args.user, str(threads)],
                         capture_output=True, text=True, check=True, timeout=60)
    return float(out.stdout)


class InTurn:
    """Contenders timed in turn ROUNDS times."""

    def __init__(self, *contenders):
        self.rounds = [[measure() for measure in contenders] for _ in range(ROUNDS)]

    def rate(self, i):
        return statistics.median(r[i] for r in self.rounds)

    def ratio(self, i, j):
        """The median over the rounds of contender i against contender j."""
        return statistics.median(r[i] / r[j] for r in self.rounds)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--c-loop", required=True)
    args = p.parse_args()

    s = handle(args)
    one_thread = lambda: rate(lambda: s.invoke("volume-list"))  # noqa: E731
    t = InTurn(lambda: c_rate(args), one_thread)
    row("qn_server_invoke_elem keep-alive, 1 thread (C)", t.rate(0), "calls/s")
    row("quilan.Server.invoke keep-alive, 1 thread", t.rate(1), "calls/s", t.ratio(1, 0),
        "C library", 0.8)

    cores = os.cpu_count() or 1
    target = 5.0 * min(cores, 8) / 8
    t = InTurn(one_thread, lambda: threaded_rate(args, 8), lambda: c_rate(args, 1),
               lambda: c_rate(args, 8))
    row("quilan.Server.invoke, 8 threads", t.rate(1), "calls/s", t.ratio(1, 0), "1 thread",
        target)
    row("qn_server_invoke_elem, 8 threads (C)", t.rate(3), "calls/s", t.ratio(3, 2),
        "C 1 thread")
    row("quilan.Server.invoke, 8 threads vs C", t.rate(1), "calls/s", t.ratio(1, 3),
        "C 8 threads")
    if cores < 8:
        note(f"{cores} CPUs: the 8-thread target is scaled to {target:.2f}")

    t = InTurn(one_thread, lambda: stdlib_rate(args))
    s.close()
    row("http.client keep-alive + ElementTree", t.rate(1), "calls/s")
    row("quilan.Server.invoke vs http.client + ET", t.rate(0), "calls/s", t.ratio(0, 1),
        "http.client+ET", 1.5)

    data = document(20 * 1000 * 1000)
    parsers = {"quilan": quilan.parse, "ET": ET.fromstring}
    try:
        import lxml.etree
        parsers["lxml"] = lxml.etree.fromstring
    except ImportError:
        note("lxml not installed (python3-lxml); skipped")
    best = best_parse_times(data, parsers)
    mb = len(data) / 1e6
    row("ElementTree.fromstring 20 MB (reference)", mb / best["ET"], "MB/s")
    if "lxml" in best:
        row("lxml.etree.fromstring 20 MB (reference)", mb / best["lxml"], "MB/s")
    row("quilan.parse 20 MB", mb / best["quilan"], "MB/s", best["ET"] / best["quilan"],
        "ElementTree", 1.0)
    if "lxml" in best:
        row("quilan.parse 20 MB vs lxml", mb / best["quilan"], "MB/s",
            best["lxml"] / best["quilan"], "lxml")

if __name__ == "__main__":
    main()
