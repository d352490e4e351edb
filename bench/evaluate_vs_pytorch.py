"""velk.evaluate against PyTorch's eager CPU forward of the same graph, in one process.

The graph is the 12-layer BERT-base stack (examples/bert-base-12.json: sequence 128, hidden
768, one unscaled attention head over the full width, feed-forward 3072). Both sides get the
same float32 values (a seeded normal draw, weights scaled by 1/sqrt(rows)); PyTorch runs the
graph operation by operation as the graph file lists it (matmul, layer_norm without gain or
bias, softmax, the tanh form of GELU, transpose, add), under torch.inference_mode, on as many
threads as velk. Each round times one forward of each, alternating; the figures are medians
over the rounds, and the largest difference between the two outputs is printed as a check.

    cmake --build build/default --target velk_python
    PYTHONPATH=build/default/velk-python /usr/bin/python3 bench/evaluate_vs_pytorch.py [ROUNDS] [THREADS]
"""

import os
import statistics
import sys
import time

import numpy
import torch

import velk


def values_of(graph, seed=11):
    generator = numpy.random.default_rng(seed)
    values = {}
    for tensor in graph.tensors:
        if tensor.producer is not None:
            continue
        scale = 1.0 if tensor.kind == "input" else 1.0 / numpy.sqrt(tensor.shape[0])
        values[tensor.name] = (generator.standard_normal(tensor.shape) * scale).astype(numpy.float32)
    return values


def torch_forward(graph, given):
    """The graph's operations in order, on torch tensors; returns the outputs by name."""
    names = [tensor.name for tensor in graph.tensors]
    values = dict(given)
    for op in graph.operations:
        inputs = [values[names[i]] for i in op.inputs]
        kind, attributes = op.kind, op.attributes
        if kind == "matmul":
            result = torch.matmul(inputs[0], inputs[1])
        elif kind == "add":
            result = inputs[0] + inputs[1]
        elif kind == "mul":
            result = inputs[0] * inputs[1]
        elif kind == "layer_norm":
            result = torch.nn.functional.layer_norm(inputs[0], inputs[0].shape[-1:], eps=attributes["epsilon"])
        elif kind == "softmax":
            result = torch.softmax(inputs[0], dim=attributes["axis"])
        elif kind == "gelu":
            result = torch.nn.functional.gelu(inputs[0], approximate="tanh")
        elif kind == "transpose":
            result = inputs[0].permute(*attributes["permutation"]).contiguous()
        elif kind == "reshape":
            result = inputs[0].reshape(graph.tensors[op.output].shape)
        else:
            raise ValueError(f"no PyTorch form for {kind}")
        values[names[op.output]] = result
    return {names[o]: values[names[o]] for o in graph.outputs}


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count()
    torch.set_num_threads(threads)
    graph = velk.encoder_stack(12, sequence=128, hidden=768, heads=12, feed_forward=3072)
    values = values_of(graph)
    tensors = {name: torch.from_numpy(array) for name, array in values.items()}
    velk_times, torch_times = [], []
    with torch.inference_mode():
        torch_forward(graph, tensors)  # warm up both
        velk.evaluate(graph, values, threads=threads)
        for _ in range(rounds):
            start = time.perf_counter()
            ours = velk.evaluate(graph, values, threads=threads)
            velk_times.append(time.perf_counter() - start)
            start = time.perf_counter()
            theirs = torch_forward(graph, tensors)
            torch_times.append(time.perf_counter() - start)
    name = next(iter(ours))
    difference = float(numpy.max(numpy.abs(ours[name] - theirs[name].numpy())))
    ours_median, theirs_median = statistics.median(velk_times), statistics.median(torch_times)
    print(f"threads {threads}, rounds {rounds}, torch {torch.__version__}")
    print(f"velk.evaluate   median {ours_median:.3f} s  (min {min(velk_times):.3f}, max {max(velk_times):.3f})")
    print(f"PyTorch eager   median {theirs_median:.3f} s  (min {min(torch_times):.3f}, max {max(torch_times):.3f})")
    print(f"ratio velk / PyTorch {ours_median / theirs_median:.3f}; largest output difference {difference:.2e}")


if __name__ == "__main__":
    main()
