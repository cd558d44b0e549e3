#!/usr/bin/python3
"""Turns the silero v6.2 voice-activity ONNX file into the GGML file whisper.cpp loads.

Usage: silero_onnx_to_ggml.py SILERO_VAD.onnx OUT.bin

The ONNX file holds two models behind an If node on the sample rate; the 16 kHz one is its
then-branch. Its weights are Constant nodes whose tensors carry the PyTorch state-dict names
(LSTM gates already in PyTorch order), so they are copied across without any rearranging.

No onnx or protobuf package is needed: the little of the protobuf wire format that a model
file uses is read here directly. Only numpy is required (Debian's python3-numpy).
"""

import os
import struct
import sys

import numpy as np

GGML_MAGIC = 0x67676D6C
MODEL_TYPE = "silero-16k"
VERSION = (6, 2, 0)
WINDOW = 512
CONTEXT = 64
# (in channels, out channels, kernel) of the four encoder convolutions.
ENCODER = [(129, 128, 3), (128, 64, 3), (64, 64, 3), (64, 128, 3)]
LSTM_INPUT = 128
LSTM_HIDDEN = 128
FINAL_CONV = (128, 1)

# Written in this order; True marks the tensors stored as f16 (the convolution kernels).
TENSORS = (
    [(f"encoder.{i}.reparam_conv.{part}", part == "weight")
     for i in range(len(ENCODER)) for part in ("weight", "bias")]
    + [(f"decoder.rnn.{part}", False)
       for part in ("weight_ih", "weight_hh", "bias_ih", "bias_hh")]
    + [("decoder.decoder.2.weight", True), ("decoder.decoder.2.bias", False)]
    + [("stft.forward_basis_buffer", True)]
)

# PyTorch shapes the 16 kHz model must have; anything else means a different model file.
EXPECTED_SHAPES = {
    "stft.forward_basis_buffer": (258, 1, 256),
    "decoder.rnn.weight_ih": (4 * LSTM_HIDDEN, LSTM_INPUT),
    "decoder.rnn.weight_hh": (4 * LSTM_HIDDEN, LSTM_HIDDEN),
    "decoder.rnn.bias_ih": (4 * LSTM_HIDDEN,),
    "decoder.rnn.bias_hh": (4 * LSTM_HIDDEN,),
    "decoder.decoder.2.weight": (FINAL_CONV[1], FINAL_CONV[0], 1),
    "decoder.decoder.2.bias": (FINAL_CONV[1],),
}
for _i, (_cin, _cout, _k) in enumerate(ENCODER):
    EXPECTED_SHAPES[f"encoder.{_i}.reparam_conv.weight"] = (_cout, _cin, _k)
    EXPECTED_SHAPES[f"encoder.{_i}.reparam_conv.bias"] = (_cout,)


class FormatError(Exception):
    pass


# --- protobuf wire format -------------------------------------------------------------------

def _varint(buf, pos):
    result = 0
    shift = 0
    while True:
        if pos >= len(buf):
            raise FormatError("truncated varint")
        byte = buf[pos]
        pos += 1
        result |= (byte & 0x7F) << shift
        if byte < 0x80:
            return result, pos
        shift += 7
        if shift > 63:
            raise FormatError("varint too long")


def fields(buf):
    """Yields (field number, wire type, value) of one message; value is an int or a memoryview."""
    pos = 0
    end = len(buf)
    while pos < end:
        key, pos = _varint(buf, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = _varint(buf, pos)
        elif wire == 1:
            value, pos = buf[pos:pos + 8], pos + 8
        elif wire == 2:
            length, pos = _varint(buf, pos)
            value, pos = buf[pos:pos + length], pos + length
        elif wire == 5:
            value, pos = buf[pos:pos + 4], pos + 4
        else:
            raise FormatError(f"unsupported wire type {wire}")
        if pos > end:
            raise FormatError("truncated field")
        yield number, wire, value


def _packed_varints(wire, value):
    if wire == 0:
        return [value]
    out = []
    pos = 0
    while pos < len(value):
        v, pos = _varint(value, pos)
        out.append(v)
    return out


# --- the few ONNX messages we need ----------------------------------------------------------

# ModelProto.graph
MODEL_GRAPH = 7
# GraphProto.node
GRAPH_NODE = 1
# NodeProto
NODE_OUTPUT, NODE_OP_TYPE, NODE_ATTRIBUTE = 2, 4, 5
# AttributeProto
ATTR_NAME, ATTR_T, ATTR_G = 1, 5, 6
# TensorProto
TENSOR_DIMS, TENSOR_DATA_TYPE, TENSOR_FLOAT_DATA, TENSOR_NAME, TENSOR_RAW_DATA = 1, 2, 4, 8, 9
TENSOR_DATA_LOCATION = 14
ONNX_FLOAT = 1


def _text(value):
    return bytes(value).decode("utf-8")


def parse_node(buf):
    node = {"op_type": "", "outputs": [], "attributes": {}}
    for number, _, value in fields(buf):
        if number == NODE_OP_TYPE:
            node["op_type"] = _text(value)
        elif number == NODE_OUTPUT:
            node["outputs"].append(_text(value))
        elif number == NODE_ATTRIBUTE:
            name = None
            content = {}
            for a_number, _, a_value in fields(value):
                if a_number == ATTR_NAME:
                    name = _text(a_value)
                elif a_number == ATTR_T:
                    content["tensor"] = a_value
                elif a_number == ATTR_G:
                    content["graph"] = a_value
            if name is not None:
                node["attributes"][name] = content
    return node


def graph_nodes(graph_buf):
    return [parse_node(value) for number, _, value in fields(graph_buf) if number == GRAPH_NODE]


def parse_tensor(buf):
    dims = []
    data_type = None
    name = ""
    raw = None
    floats = []
    for number, wire, value in fields(buf):
        if number == TENSOR_DIMS:
            dims.extend(_packed_varints(wire, value))
        elif number == TENSOR_DATA_TYPE:
            data_type = value
        elif number == TENSOR_NAME:
            name = _text(value)
        elif number == TENSOR_RAW_DATA:
            raw = bytes(value)
        elif number == TENSOR_FLOAT_DATA:
            # Packed (wire type 2) or, in old writers, one fixed32 per value.
            floats.append(np.frombuffer(bytes(value), dtype="<f4"))
        elif number == TENSOR_DATA_LOCATION and value != 0:
            raise FormatError(f"tensor '{name}' keeps its data outside the file")
    if data_type != ONNX_FLOAT:
        return name, None
    count = int(np.prod(dims)) if dims else 1
    if raw is not None:
        data = np.frombuffer(raw, dtype="<f4")
    elif floats:
        data = np.concatenate(floats)
    else:
        data = np.zeros(0, dtype="<f4")
    if data.size != count:
        raise FormatError(f"tensor '{name}' has {data.size} values for shape {dims}")
    return name, data.astype(np.float32).reshape(dims)


def sixteen_khz_weights(onnx_bytes):
    graph = None
    for number, _, value in fields(memoryview(onnx_bytes)):
        if number == MODEL_GRAPH:
            graph = value
    if graph is None:
        raise FormatError("no graph in the model file")

    branch = None
    for node in graph_nodes(graph):
        if node["op_type"] == "If" and "graph" in node["attributes"].get("then_branch", {}):
            branch = node["attributes"]["then_branch"]["graph"]
            break
    if branch is None:
        raise FormatError("no If node with a then-branch at the top of the graph")

    weights = {}
    wanted = {name for name, _ in TENSORS}
    for node in graph_nodes(branch):
        if node["op_type"] != "Constant" or "tensor" not in node["attributes"].get("value", {}):
            continue
        name, data = parse_tensor(node["attributes"]["value"]["tensor"])
        if name in wanted and data is not None:
            weights[name] = data
    missing = sorted(wanted - weights.keys())
    if missing:
        raise FormatError("missing weights: " + ", ".join(missing))
    for name, shape in EXPECTED_SHAPES.items():
        if weights[name].shape != shape:
            raise FormatError(f"{name} has shape {weights[name].shape}, expected {shape}")
    return weights


# --- GGML writer ----------------------------------------------------------------------------

def _i32(*values):
    return struct.pack("<" + "i" * len(values), *values)


def ggml_bytes(weights):
    out = bytearray()
    out += _i32(GGML_MAGIC)
    out += _i32(len(MODEL_TYPE)) + MODEL_TYPE.encode("ascii")
    out += _i32(*VERSION)
    out += _i32(WINDOW, CONTEXT)
    out += _i32(len(ENCODER))
    for layer in ENCODER:
        out += _i32(*layer)
    out += _i32(LSTM_INPUT, LSTM_HIDDEN)
    out += _i32(*FINAL_CONV)

    for name, as_f16 in TENSORS:
        data = weights[name]
        if name == "stft.forward_basis_buffer":
            # The loader wants this one with all three dimensions, the size-1 one included.
            shape = list(data.shape)
        else:
            # Size-1 dimensions are dropped (the final bias becomes a 0-dimensional scalar);
            # the loader pads missing dimensions with 1.
            data = data.squeeze()
            shape = list(data.shape)
        data = np.ascontiguousarray(data, dtype="<f2" if as_f16 else "<f4")
        full_name = ("_model." + name).encode("utf-8")
        out += _i32(len(shape), len(full_name), 1 if as_f16 else 0)
        out += _i32(*reversed(shape))  # GGML lists dimensions fastest first
        out += full_name
        out += data.tobytes()
    return bytes(out)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: silero_onnx_to_ggml.py SILERO_VAD.onnx OUT.bin\n")
        return 2
    source, target = argv[1], argv[2]
    try:
        with open(source, "rb") as f:
            blob = ggml_bytes(sixteen_khz_weights(f.read()))
    except (OSError, FormatError) as e:
        sys.stderr.write(f"silero_onnx_to_ggml: {source}: {e}\n")
        return 1
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    # Written beside the target and renamed, so an interrupted build never leaves half a model.
    tmp = target + ".tmp"
    with open(tmp, "wb") as f:
        f.write(blob)
    os.replace(tmp, target)
    print(f"wrote {target} ({len(blob)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
