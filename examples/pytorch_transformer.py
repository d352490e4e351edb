#!/usr/bin/python3
"""PyTorch's own encoder modules, exported to ONNX as torch.onnx.export writes them, as the
importer's test fixtures.

Each module has model width 32, 4 heads and a feed-forward width of 64 (--full: 64, 4 and 256,
as PyTorch's documentation builds them), runs in eval mode, and reads a sequence of 8:

    encoder_layer_post_relu    TransformerEncoderLayer(batch_first=True): post-norm, ReLU (the
                               defaults), input [1, 8, 32]
    encoder_layer_pre_gelu     the same with norm_first=True, activation="gelu" (the erf form)
    encoder_layer_seq_first    batch_first=False, input [8, 1, 32]
    encoder_layer_unbatched    batch_first=True on an unbatched input [8, 32]
    encoder_stack              TransformerEncoder of 2 such layers with a final LayerNorm
    multihead_attention        MultiheadAttention(32, 4, batch_first=True), self-attention,
                               the attention output alone

Writes, into the output folder (default: tests/fixtures/onnx beside this script's repository),
for each NAME: NAME.onnx (opset 17, input "input", output "output"), NAME_input.npy and
NAME_output.npy (PyTorch's output for that input, float32). Weights and inputs come from fixed
seeds, so a rerun writes the same tensors.

With --bert FOLDER it writes instead a 12-layer TransformerEncoder of BERT-base's size (width
768, 12 heads, feed-forward 3072, sequence 128, GELU) as bert_base_encoder.onnx with its input
and output, for the run that is not committed (about 340 MB). The stacks' layers are made to
differ (a TransformerEncoder starts from copies of one layer).

PyTorch's fused fast path of an encoder layer in eval mode has no ONNX export; the export runs
with the parameters requiring gradients, which keeps the module on its composite path (the
arithmetic is the same). Run it with Debian's interpreter, which sees the Debian torch and onnx
packages (scripts/install-deps torch):

    /usr/bin/python3 examples/pytorch_transformer.py [OUTPUT_FOLDER]
    /usr/bin/python3 examples/pytorch_transformer.py --full FOLDER
    /usr/bin/python3 examples/pytorch_transformer.py --bert FOLDER
"""

import pathlib
import sys

import numpy as np
import torch
from torch import nn

SEQUENCE = 8
OPSET = 17


class SelfAttention(nn.Module):
    """MultiheadAttention on one input as query, key and value; its output alone."""

    def __init__(self, width, heads):
        super().__init__()
        self.attention = nn.MultiheadAttention(width, heads, batch_first=True)

    def forward(self, x):
        return self.attention(x, x, x, need_weights=False)[0]


def distinct(module: nn.Module) -> nn.Module:
    """The module with noise of scale 0.02 added to every parameter: TransformerEncoder copies its
    layer, and layers that differ make a stronger test (and an export without shared weights)."""
    with torch.no_grad():
        for parameter in module.parameters():
            parameter.add_(torch.randn_like(parameter) * 0.02)
    return module


def modules(WIDTH, HEADS, FEED_FORWARD):
    """(name, module factory, input shape) of each fixture at these sizes."""

    def layer(**options):
        return nn.TransformerEncoderLayer(WIDTH, HEADS, FEED_FORWARD, **options)

    return [
        ("encoder_layer_post_relu", lambda: layer(batch_first=True), (1, SEQUENCE, WIDTH)),
        ("encoder_layer_pre_gelu", lambda: layer(batch_first=True, norm_first=True, activation="gelu"),
         (1, SEQUENCE, WIDTH)),
        ("encoder_layer_seq_first", lambda: layer(), (SEQUENCE, 1, WIDTH)),
        ("encoder_layer_unbatched", lambda: layer(batch_first=True), (SEQUENCE, WIDTH)),
        ("encoder_stack", lambda: distinct(nn.TransformerEncoder(layer(batch_first=True), 2, norm=nn.LayerNorm(WIDTH),
                                                                 enable_nested_tensor=False)), (1, SEQUENCE, WIDTH)),
        ("multihead_attention", lambda: SelfAttention(WIDTH, HEADS), (1, SEQUENCE, WIDTH)),
    ]


def write(folder: pathlib.Path, name: str, module: nn.Module, shape) -> None:
    module.eval()
    torch.manual_seed(1)
    x = torch.randn(*shape)
    # Parameters that require gradients keep the layer off its fused path, which has no export.
    torch.onnx.export(module, (x,), str(folder / f"{name}.onnx"), opset_version=OPSET, input_names=["input"],
                      output_names=["output"])
    with torch.no_grad():
        output = module(x)
    np.save(folder / f"{name}_input.npy", x.numpy().astype(np.float32))
    np.save(folder / f"{name}_output.npy", output.numpy().astype(np.float32))


def main(argv: list[str]) -> int:
    if len(argv) == 3 and argv[1] == "--bert":
        folder = pathlib.Path(argv[2])
        folder.mkdir(parents=True, exist_ok=True)
        torch.manual_seed(0)
        bert = distinct(nn.TransformerEncoder(
            nn.TransformerEncoderLayer(768, 12, 3072, activation="gelu", batch_first=True), 12,
            enable_nested_tensor=False))
        write(folder, "bert_base_encoder", bert, (1, 128, 768))
        return 0
    sizes = (32, 4, 64)
    if len(argv) == 3 and argv[1] == "--full":
        sizes = (64, 4, 256)
        argv = argv[1:]
    default = pathlib.Path(__file__).resolve().parents[1] / "tests/fixtures/onnx"
    folder = pathlib.Path(argv[1]) if len(argv) > 1 else default
    folder.mkdir(parents=True, exist_ok=True)
    for name, make, shape in modules(*sizes):
        torch.manual_seed(0)
        write(folder, name, make(), shape)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
