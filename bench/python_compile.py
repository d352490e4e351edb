"""Compiling from Python against the same call in C++: the 12-layer BERT-base stack on 1472 tiles.

velk.compile(graph, tiles=1472) checks its arguments, copies the graph, runs build_program without
the GIL and wraps the program it returns. velk._time_build_program makes the same build_program
call in C++, in the same process and from the same build. Each round times one of each, the
program destroyed inside the timing on both sides; the figures are medians over the rounds.
Then, to see that compile releases the GIL, the main thread counts in Python while another thread
compiles four times, against its count alone in as much time: with the GIL held through the
compiles it would count next to nothing.

    cmake --preset bench && cmake --build --preset bench --target velk_python
    PYTHONPATH=build/bench/velk-python /usr/bin/python3 bench/python_compile.py [ROUNDS]
"""

import statistics
import sys
import time
import threading

import velk


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 21
    graph = velk.encoder_stack(12, sequence=128, hidden=768, heads=12, feed_forward=3072)
    velk.compile(graph, tiles=1472)  # warm up: first touch of the allocator's memory
    from_python, in_cpp = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        program = velk.compile(graph, tiles=1472)
        del program
        from_python.append(time.perf_counter() - start)
        in_cpp += velk._time_build_program(graph, tiles=1472, repeats=1)
    python_ms = statistics.median(from_python) * 1e3
    cpp_ms = statistics.median(in_cpp) * 1e3
    print(f"12-layer BERT-base stack on 1472 tiles, medians of {rounds} rounds")
    print(f"  build_program in C++     {cpp_ms:8.1f} ms")
    print(f"  velk.compile from Python {python_ms:8.1f} ms  ({(python_ms / cpp_ms - 1) * 100:+.1f}%)")
    print(f"  the main thread's Python while another thread compiles: {counting_share(graph) * 100:.0f}% of its pace alone")


def count(until):
    """How many times the loop ran, and for how long, until the event is set."""
    start, counted = time.perf_counter(), 0
    while not until.is_set():
        counted += 1
    return counted, time.perf_counter() - start


def counting_share(graph):
    """The main thread's count while another thread compiles, to its count alone in as much time."""
    compiled = threading.Event()
    worker = threading.Thread(target=lambda: [velk.compile(graph, tiles=1472) for _ in range(4)] and compiled.set())
    worker.start()
    beside, seconds = count(compiled)
    worker.join()
    elapsed = threading.Event()
    threading.Timer(seconds, elapsed.set).start()
    alone, _ = count(elapsed)
    return beside / alone


if __name__ == "__main__":
    main()
