#!/usr/bin/python3
"""Small PyTorch MLPs, exported to ONNX as the importer's test fixtures.

Each is Linear(16, 32), an activation, Linear(32, 16), in eval mode, on a batched input of shape
[2, 8, 16] (so that both products are batched MatMuls by a two-dimensional weight):

    mlp_relu    nn.ReLU()
    mlp_gelu    nn.GELU(), the exact erf form

Writes, into the output folder (default: tests/fixtures/onnx beside this script's repository),
for each NAME: NAME.onnx (opset 17, input "input", output "output"), NAME_output.npy (PyTorch's
output, float32 [2, 8, 16]), and once mlp_input.npy (the input, float32 [2, 8, 16]). Weights and
input come from fixed seeds, so a rerun writes the same tensors. Run it with Debian's interpreter,
which sees the Debian torch and onnx packages:

    /usr/bin/python3 examples/pytorch_mlp.py [OUTPUT_FOLDER]
"""

import pathlib
import sys

import numpy as np
import torch
from torch import nn

ACTIVATIONS = {"mlp_relu": nn.ReLU, "mlp_gelu": nn.GELU}


def main(argv: list[str]) -> int:
    default = pathlib.Path(__file__).resolve().parents[1] / "tests/fixtures/onnx"
    folder = pathlib.Path(argv[1]) if len(argv) > 1 else default
    folder.mkdir(parents=True, exist_ok=True)
    torch.manual_seed(29)
    x = torch.randn(2, 8, 16)
    np.save(folder / "mlp_input.npy", x.numpy().astype(np.float32))
    for name, activation in ACTIVATIONS.items():
        torch.manual_seed(7)
        model = nn.Sequential(nn.Linear(16, 32), activation(), nn.Linear(32, 16)).eval()
        with torch.no_grad():
            torch.onnx.export(model, (x,), str(folder / f"{name}.onnx"), opset_version=17,
                              input_names=["input"], output_names=["output"])
            np.save(folder / f"{name}_output.npy", model(x).numpy().astype(np.float32))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
