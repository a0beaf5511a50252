#!/usr/bin/python3
"""Writes model.onnx from trained weights: input_ids and attention_mask [B, L] int64 in,
category_probs [B, 6] float out. Usage: write_onnx.py WEIGHTS.npz OUT.onnx"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

def main():
    w = np.load(sys.argv[1])
    inits = [numpy_helper.from_array(w[k].astype(np.float32), name=k) for k in ("embedding", "w1", "b1", "w2", "b2")]
    inits.append(numpy_helper.from_array(np.array([1], np.int64), name="axis_1"))
    inits.append(numpy_helper.from_array(np.array([2], np.int64), name="axis_2"))
    inits.append(numpy_helper.from_array(np.array(1.0, np.float32), name="one"))
    nodes = [
        helper.make_node("Gather", ["embedding", "input_ids"], ["embedded"], axis=0),
        helper.make_node("Cast", ["attention_mask"], ["mask"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask", "axis_2"], ["mask3"]),
        helper.make_node("Mul", ["embedded", "mask3"], ["masked"]),
        helper.make_node("ReduceSum", ["masked", "axis_1"], ["summed"], keepdims=0),
        helper.make_node("ReduceSum", ["mask", "axis_1"], ["count"], keepdims=1),
        helper.make_node("Max", ["count", "one"], ["count_safe"]),
        helper.make_node("Div", ["summed", "count_safe"], ["pooled"]),
        helper.make_node("MatMul", ["pooled", "w1"], ["z1m"]),
        helper.make_node("Add", ["z1m", "b1"], ["z1"]),
        helper.make_node("Relu", ["z1"], ["a1"]),
        helper.make_node("MatMul", ["a1", "w2"], ["z2m"]),
        helper.make_node("Add", ["z2m", "b2"], ["logits"]),
        helper.make_node("Softmax", ["logits"], ["category_probs"], axis=-1),
    ]
    graph = helper.make_graph(
        nodes, "email-classifier",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "length"]),
         helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "length"])],
        [helper.make_tensor_value_info("category_probs", TensorProto.FLOAT, ["batch", 6])],
        initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="pelso")
    model.ir_version = 8
    onnx.checker.check_model(model)
    with open(sys.argv[2], "wb") as f:
        f.write(model.SerializeToString())

if __name__ == "__main__":
    main()
