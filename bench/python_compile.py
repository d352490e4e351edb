"""Compiling from Python against the same call in C++: the 12-layer BERT-base stack on 1472 tiles.

velk.compile(graph, tiles=1472) checks its arguments, copies the graph, runs build_program without
the GIL and wraps the program it returns. velk._time_build_program makes the same build_program
call in C++, in the same process and from the same build. Each round times one of each, the
program destroyed inside the timing on both sides; the figures are medians over the rounds.
Then four compiles one after the other against the same four on a pool of two threads, which
run at once since compile releases the GIL.

    cmake --preset bench && cmake --build --preset bench --target velk_python
    PYTHONPATH=build/bench/velk-python /usr/bin/python3 bench/python_compile.py [ROUNDS]
"""

import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor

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

    start = time.perf_counter()
    for _ in range(4):
        velk.compile(graph, tiles=1472)
    one_thread = time.perf_counter() - start
    start = time.perf_counter()
    with ThreadPoolExecutor(max_workers=2) as pool:
        list(pool.map(lambda _: velk.compile(graph, tiles=1472), range(4)))
    two_threads = time.perf_counter() - start
    print(f"  4 compiles on 1 thread   {one_thread * 1e3:8.1f} ms")
    print(f"  4 compiles on 2 threads  {two_threads * 1e3:8.1f} ms  ({one_thread / two_threads:.2f}x)")


if __name__ == "__main__":
    main()
