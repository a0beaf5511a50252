#!/usr/bin/python3
"""Writes the tiny ONNX models the classifier tests run: each ignores its inputs' values and answers a fixed
row of scores per text, in the shape, type or name a test needs. Usage: make_test_models.py OUT_DIR"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

def model(row, output="category_probs", out_type=TensorProto.FLOAT):
    row = np.array([row], np.float32)
    nodes = [
        helper.make_node("Cast", ["attention_mask"], ["mask"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["mask", "axis_1"], ["count"], keepdims=1),
        helper.make_node("Mul", ["count", "zero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "row"], ["scores"]),
    ]
    if out_type == TensorProto.FLOAT:
        nodes.append(helper.make_node("Identity", ["scores"], [output]))
    else:
        nodes.append(helper.make_node("Cast", ["scores"], [output], to=out_type))
    graph = helper.make_graph(
        nodes, "fixed-scores",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "length"]),
         helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "length"])],
        [helper.make_tensor_value_info(output, out_type, ["batch", row.shape[1]])],
        initializer=[numpy_helper.from_array(row, "row"), numpy_helper.from_array(np.array(0, np.float32), "zero"),
                     numpy_helper.from_array(np.array([1], np.int64), "axis_1")])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="pelso-tests")
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m.SerializeToString()

def main():
    out = sys.argv[1]
    models = {
        "newsletters_tie.onnx": model([0.1, 0.4, 0.05, 0.4, 0.05, 0.0]),
        "seven_scores.onnx": model([0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.4]),
        "integer_scores.onnx": model([0, 0, 1, 0, 0, 0], out_type=TensorProto.INT64),
        "other_output_name.onnx": model([0, 0, 1, 0, 0, 0], output="scores_out"),
    }
    for name, data in models.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

if __name__ == "__main__":
    main()
