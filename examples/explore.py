"""Peak SRAM per tile and exchange cycles of the encoder stack against the tile count.

Compiles BERT-base-sized encoder stacks of 1, 2, 4 and 12 layers for 92 to 1472 tiles with the
velk module (on every core at once: compile releases the GIL), and plots the fullest tile's
peak SRAM and the exchange cycles of the whole program against the tile count. A configuration
whose weights do not fit in the tiles' SRAM has no point.

    PYTHONPATH=build/default/velk-python /usr/bin/python3 examples/explore.py   # writes docs/explore.png

Options choose other sizes (--sequence, --hidden, --heads, --feed-forward, --layers, --tiles)
and another file (--out).
"""

import argparse
import pathlib
from concurrent.futures import ThreadPoolExecutor

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402 (after the backend is chosen)

import velk  # noqa: E402


def summary(graph, tiles):
    """The compile summary, or None where the graph does not fit in the tiles' SRAM."""
    try:
        return velk.compile(graph, tiles=tiles).summary()
    except velk.CompileError as error:
        if error.kind != "memory":
            raise
        return None


def numbers(text):
    return [int(value) for value in text.split(",")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sequence", type=int, default=128)
    parser.add_argument("--hidden", type=int, default=768)
    parser.add_argument("--heads", type=int, default=12)
    parser.add_argument("--feed-forward", type=int, default=3072)
    parser.add_argument("--layers", type=numbers, default=[1, 2, 4, 12])
    parser.add_argument("--tiles", type=numbers, default=[92, 184, 368, 736, 1472])
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path(__file__).parents[1] / "docs" / "explore.png")
    arguments = parser.parse_args()
    sizes = dict(sequence=arguments.sequence, hidden=arguments.hidden, heads=arguments.heads,
                 feed_forward=arguments.feed_forward)
    layer_counts, tiles = arguments.layers, arguments.tiles

    figure, (sram, cycles) = plt.subplots(1, 2, figsize=(11, 4.2), layout="constrained")
    for layers in layer_counts:
        graph = velk.encoder_stack(layers, **sizes)
        with ThreadPoolExecutor() as pool:
            summaries = list(pool.map(lambda count: summary(graph, count), tiles))
        peaks = [s and s["peak_spread"]["maximum"]["peak"] / 1024 for s in summaries]
        exchange = [s and sum(launch["cycles"] for launch in s["launches"]) for s in summaries]
        label = f"{layers} layer{'s' if layers > 1 else ''}"
        sram.plot(tiles, peaks, "o-", label=label)
        cycles.plot(tiles, exchange, "o-", label=label)

    sram.set(title="peak SRAM of the fullest tile", ylabel="KiB", ylim=(0, None))
    cycles.set(title="exchange cycles of the whole program", ylabel="cycles", ylim=(0, None))
    for axes in (sram, cycles):
        axes.set(xscale="log", xlabel="tiles")
        axes.set_xticks(tiles, [str(count) for count in tiles])
        axes.minorticks_off()
        axes.grid(alpha=0.3)
        axes.legend()
    figure.suptitle("Encoder stack, sequence {sequence}, hidden {hidden}, heads {heads}, feed-forward {feed_forward}"
                    .format(**sizes))
    figure.savefig(arguments.out, dpi=100)
    print(f"wrote {arguments.out}")


if __name__ == "__main__":
    main()
