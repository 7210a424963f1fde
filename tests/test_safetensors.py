"""The safetensors codec of net_tools: the file layout byte for byte, files
built by hand as other writers lay them out, refusals when saving, and a table
of damaged and hostile files, each of which must raise a clear error."""
import importlib.util
import json
import os
import random
import struct
import subprocess
import sys

import pytest
import torch

from lumoraxt import net_tools
from lumoraxt.net_tools import safetensors_codec as codec

ALL_DTYPES = [torch.float64, torch.float32, torch.float16, torch.bfloat16, torch.int64,
              torch.int32, torch.int16, torch.int8, torch.uint8, torch.bool]


def file_bytes(header, data=b"", length=None):
    """A safetensors file: 8-byte little-endian header length, header, data."""
    if isinstance(header, dict):
        header = json.dumps(header)
    if isinstance(header, str):
        header = header.encode()
    return struct.pack("<Q", len(header) if length is None else length) + header + data


@pytest.fixture
def write(tmp_path):
    """Writes bytes to a fresh file and returns its path."""
    def write(content, name="file.safetensors"):
        path = tmp_path / name
        path.write_bytes(content)
        return str(path)
    return write


def sample_tensors():
    torch.manual_seed(0)
    tensors = {}
    for dtype in ALL_DTYPES:
        if dtype.is_floating_point:
            value = torch.randn(3, 4).to(dtype)
        elif dtype == torch.bool:
            value = torch.rand(3, 4) > 0.5
        else:
            info = torch.iinfo(dtype)
            value = torch.randint(info.min, info.max, (3, 4), dtype=dtype)
        tensors[str(dtype)] = value
    tensors["scalar"] = torch.tensor(2.5)
    tensors["empty"] = torch.zeros(0, 5, dtype=torch.int32)
    tensors['name with "quotes", \\ and é\n'] = torch.arange(3)
    return tensors


def test_every_dtype_round_trips_with_metadata(tmp_path):
    tensors = sample_tensors()
    path = tmp_path / "all.safetensors"
    codec.save_file(tensors, path, metadata={"format": "pt", "note": "ünï\"code\n"})
    loaded = codec.load_file(path)
    assert loaded.keys() == tensors.keys()
    for name, tensor in tensors.items():
        assert loaded[name].dtype == tensor.dtype and loaded[name].shape == tensor.shape
        assert torch.equal(loaded[name], tensor), name
    with codec.safe_open(str(path), framework="pt") as f:
        assert f.metadata() == {"format": "pt", "note": "ünï\"code\n"}
        assert sorted(f.keys()) == sorted(tensors)
        assert torch.equal(f.get_tensor("torch.bfloat16"), tensors["torch.bfloat16"])


def test_written_bytes_follow_the_format(tmp_path):
    path = tmp_path / "small.safetensors"
    codec.save_file({"b": torch.tensor([1, -2], dtype=torch.int8),
                     "a": torch.tensor([1.5], dtype=torch.float32),
                     "c": torch.tensor([258], dtype=torch.int16)}, path, metadata={"k": "v"})
    # Widest dtypes first, then by name; the header is padded with spaces to
    # a multiple of 8 bytes; tensor bytes are little-endian.
    header = ('{"__metadata__":{"k":"v"},'
              '"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},'
              '"c":{"dtype":"I16","shape":[1],"data_offsets":[4,6]},'
              '"b":{"dtype":"I8","shape":[2],"data_offsets":[6,8]}}')
    header += " " * (-len(header) % 8)
    data = struct.pack("<f", 1.5) + struct.pack("<h", 258) + struct.pack("<bb", 1, -2)
    assert path.read_bytes() == file_bytes(header, data)


def test_no_metadata_block_without_metadata(tmp_path):
    path = tmp_path / "plain.safetensors"
    codec.save_file({}, path)
    assert path.read_bytes() == file_bytes("{}      ")
    assert codec.load_file(path) == {}
    with codec.safe_open(path, "pt") as f:
        assert f.metadata() is None and f.keys() == []


def test_reads_files_laid_out_by_other_writers(write):
    # Metadata first, fields in any order, blanks and newlines between tokens,
    # escaped names, entries not in offset order, trailing padding blanks.
    header = ('{"__metadata__": {"format": "pt"},\n'
              ' "z\\u00e9\\ud83d\\ude00": {"shape": [2], "data_offsets": [4, 12], "dtype": "I32"},\n'
              ' "first": {"dtype": "F32", "data_offsets": [0, 4], "shape": []},\n'
              ' "flags": {"dtype": "BOOL", "shape": [1, 2], "data_offsets": [12, 14]},\n'
              ' "none": {"dtype": "BF16", "shape": [0, 3], "data_offsets": [14, 14]}}    ')
    data = struct.pack("<f", -0.25) + bytes([4, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF]) + bytes([1, 0])
    path = write(file_bytes(header, data))
    loaded = codec.load_file(path)
    assert list(loaded) == ["z\u00e9\U0001F600", "first", "flags", "none"]
    assert loaded["first"].shape == () and loaded["first"].item() == -0.25
    assert loaded["z\u00e9\U0001F600"].tolist() == [0x01020304, -1]
    assert loaded["flags"].tolist() == [[True, False]]
    assert loaded["none"].dtype == torch.bfloat16 and loaded["none"].shape == (0, 3)
    with codec.safe_open(path, framework="pt") as f:
        assert f.metadata() == {"format": "pt"}


def test_paths_and_devices(tmp_path):
    tensors = {"x": torch.arange(4.0)}
    codec.save_file(tensors, os.fsencode(tmp_path / "bytes.safetensors"))
    loaded = codec.load_file(tmp_path / "bytes.safetensors", device=torch.device("cpu"))
    assert torch.equal(loaded["x"], tensors["x"])
    with codec.safe_open(tmp_path / "bytes.safetensors", framework="pt", device="cpu") as f:
        assert f.get_tensor("x").device == torch.device("cpu")
    with pytest.raises(RuntimeError):
        codec.load_file(tmp_path / "bytes.safetensors", device="no such device")


def test_large_tensors_read_in_slices(tmp_path):
    tensors = {"big": torch.randn(3_000_000), "small": torch.arange(7, dtype=torch.int16)}
    codec.save_file(tensors, tmp_path / "big.safetensors")
    loaded = codec.load_file(tmp_path / "big.safetensors")
    assert torch.equal(loaded["big"], tensors["big"]) and torch.equal(loaded["small"], tensors["small"])


def test_loaded_tensors_own_their_memory(tmp_path):
    path = tmp_path / "own.safetensors"
    codec.save_file({"x": torch.arange(6.0)}, path)
    original = path.read_bytes()
    loaded = codec.load_file(path)["x"]
    with codec.safe_open(path, "pt") as f:
        opened = f.get_tensor("x")
    loaded.add_(100)
    opened.mul_(2)
    assert path.read_bytes() == original
    codec.save_file({"x": torch.full((6,), -1.0)}, path)  # overwritten
    with open(path, "r+b") as f:
        f.truncate(3)
    assert loaded.tolist() == [100.0, 101.0, 102.0, 103.0, 104.0, 105.0]
    assert opened.tolist() == [0.0, 2.0, 4.0, 6.0, 8.0, 10.0]


def test_file_truncated_while_open(tmp_path):
    path = tmp_path / "shrinks.safetensors"
    codec.save_file({"x": torch.arange(6.0)}, path)
    with codec.safe_open(path, framework="pt") as f:
        os.truncate(path, path.stat().st_size - 4)
        with pytest.raises(ValueError, match="ended early"):
            f.get_tensor("x")


def test_safe_open_misuse(tmp_path):
    path = tmp_path / "x.safetensors"
    codec.save_file({"x": torch.zeros(1)}, path)
    with pytest.raises(ValueError, match="framework"):
        codec.safe_open(path, framework="np")
    with codec.safe_open(path, framework="pt") as f:
        with pytest.raises(KeyError, match="holds no tensor"):
            f.get_tensor("y")
    assert f.keys() == ["x"]
    with pytest.raises(ValueError, match="is closed"):
        f.get_tensor("x")


@pytest.mark.parametrize("make, error", [
    (lambda tmp: tmp / "missing.safetensors", FileNotFoundError),
    (lambda tmp: tmp, IsADirectoryError),
    (lambda tmp: (os.mkfifo(tmp / "fifo"), tmp / "fifo")[1], ValueError),  # never waits for a writer
], ids=["missing", "directory", "fifo"])
def test_paths_that_are_not_files(tmp_path, make, error):
    path = make(tmp_path)
    with pytest.raises(error):
        codec.load_file(path)
    with pytest.raises(error):
        codec.safe_open(path, framework="pt")


def entry(dtype="U8", shape=(4,), offsets=(0, 4)):
    return {"dtype": dtype, "shape": list(shape), "data_offsets": list(offsets)}


# (id, file content, fragment of the error message)
DAMAGED_FILES = [
    ("short", b"\x01\x00\x00", "cannot hold the 8-byte header length"),
    ("header past end", file_bytes("{}", length=100), "runs past the end of the file"),
    ("header above limit", file_bytes("{}", length=100_000_001), "exceeds the limit"),
    ("not utf-8", file_bytes(b'{"\xff\xfe":{}}'), "not UTF-8"),
    ("overlong utf-8", file_bytes(b'{"\xc0\xaf":{}}'), "not UTF-8"),
    ("no brace", file_bytes(" {}"), "does not start with '{'"),
    ("empty header", file_bytes(""), "does not start with '{'"),
    ("not json", file_bytes('{"a": }'), "not an object"),
    ("unterminated", file_bytes('{"a'), "unterminated string"),
    ("trailing text", file_bytes("{} x"), "unexpected text after the header"),
    ("lone surrogate", file_bytes('{"\\ud800":{}}'), "unpaired surrogate"),
    ("unknown dtype", file_bytes({"a": entry(dtype="F128")}, b"...."), 'unsupported dtype "F128"'),
    ("dtype not in torch", file_bytes({"a": entry(dtype="U16", shape=(2,))}, b"...."), 'unsupported dtype "U16"'),
    ("dtype not text", file_bytes('{"a":{"dtype":4,"shape":[4],"data_offsets":[0,4]}}', b"...."),
     "dtype of tensor \"a\" is not a string"),
    ("negative dim", file_bytes({"a": entry(shape=(-4,))}, b"...."), "is negative"),
    ("fractional dim", file_bytes('{"a":{"dtype":"U8","shape":[4.0],"data_offsets":[0,4]}}', b"...."),
     "is not an integer"),
    ("exponent offset", file_bytes('{"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4e0]}}', b"...."),
     "is not an integer"),
    ("leading zero", file_bytes('{"a":{"dtype":"U8","shape":[04],"data_offsets":[0,4]}}', b"...."),
     "leading zero"),
    ("shape not list", file_bytes('{"a":{"dtype":"U8","shape":"4","data_offsets":[0,4]}}', b"...."),
     "must be a list of integers"),
    ("too many dims", file_bytes({"a": entry(shape=[1] * 65 + [4])}, b"...."), "more than 64 entries"),
    ("number beyond 64 bits", file_bytes({"a": entry(offsets=(0, 2 ** 64))}, b"...."), "too large"),
    ("dim beyond int64", file_bytes({"a": entry(shape=(2 ** 63, 0), offsets=(0, 0))}), "dimension that is too large"),
    ("element count beyond int64", file_bytes({"a": entry(shape=(2 ** 32, 2 ** 32, 0), offsets=(0, 0))}),
     "is too large"),
    ("byte count beyond int64", file_bytes({"a": entry(dtype="F64", shape=(2 ** 62,), offsets=(0, 0))}),
     "is too large"),
    ("huge shape, few bytes", file_bytes({"a": entry(dtype="F32", shape=(2 ** 40,))}, b"...."),
     "holds 4 bytes, but its shape"),
    ("negative offset", file_bytes({"a": entry(offsets=(-1, 4))}, b"...."), "is negative"),
    ("offsets out of bounds", file_bytes({"a": entry(offsets=(4, 8))}, b"...."), "lie beyond the data section"),
    ("offsets reversed", file_bytes({"a": entry(shape=(0,), offsets=(4, 0))}, b"...."), "are not in order"),
    ("three offsets", file_bytes({"a": entry(offsets=(0, 2, 4))}, b"...."), "more than 2 entries"),
    ("one offset", file_bytes({"a": entry(offsets=(4,))}, b"...."), "do not hold two offsets"),
    ("overlap", file_bytes({"a": entry(), "b": entry(offsets=(2, 6))}, b"......"), 'overlaps tensor "a"'),
    ("gap", file_bytes({"a": entry(), "b": entry(offsets=(6, 10))}, b".........."), "gap of 2 bytes"),
    ("bytes after the last tensor", file_bytes({"a": entry()}, b"......"), "2 bytes of the data section"),
    ("bytes but no tensor", file_bytes({}, b".."), "2 bytes of the data section"),
    ("wrong byte count", file_bytes({"a": entry(dtype="F32", shape=(2,), offsets=(0, 4))}, b"...."),
     "holds 4 bytes, but its shape \\[2\\] of dtype F32 needs 8"),
    ("duplicate name", file_bytes('{"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},'
                                  '"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]}}', b"...."),
     'duplicate entry "a"'),
    ("duplicate field", file_bytes('{"a":{"dtype":"U8","dtype":"U8","shape":[4],"data_offsets":[0,4]}}', b"...."),
     'duplicate tensor "a" field "dtype"'),
    ("missing field", file_bytes('{"a":{"dtype":"U8","shape":[4]}}', b"...."), "has no data_offsets"),
    ("unknown field", file_bytes({"a": dict(entry(), extra=1)}, b"...."), 'unknown field "extra"'),
    ("entry not object", file_bytes({"a": [1]}), "is not an object"),
    ("metadata value not text", file_bytes({"__metadata__": {"k": 1}}), 'metadata must map text to text, but "k"'),
    ("metadata not object", file_bytes({"__metadata__": ["k"]}), "__metadata__ is not an object"),
    ("duplicate metadata key", file_bytes('{"__metadata__":{"k":"1","k":"2"}}'), 'duplicate metadata key "k"'),
    ("bool byte", file_bytes({"a": entry(dtype="BOOL")}, b"\x00\x01\x02\x00"), "byte other than 0 or 1"),
]


@pytest.mark.parametrize("content, message", [case[1:] for case in DAMAGED_FILES],
                         ids=[case[0] for case in DAMAGED_FILES])
def test_damaged_files_raise_clear_errors(write, content, message):
    path = write(content)
    with pytest.raises(ValueError, match=message) as raised:
        codec.load_file(path)
    assert path in str(raised.value)
    if "byte other than" not in message:  # safe_open checks the header when it opens
        with pytest.raises(ValueError, match=message):
            codec.safe_open(path, framework="pt")


def test_randomly_damaged_files_load_or_raise_value_error(tmp_path):
    path = tmp_path / "good.safetensors"
    codec.save_file({"a": torch.arange(6.0).view(2, 3), "b": torch.tensor([True, False]),
                     "c": torch.arange(3, dtype=torch.int16)}, path, metadata={"k": "v"})
    good = path.read_bytes()
    rng = random.Random(0)
    replacements = b'0123456789-[]{}",: \xff'
    for _ in range(500):
        damaged = bytearray(good)
        for _ in range(rng.randint(1, 4)):
            damaged[rng.randrange(len(damaged))] = rng.choice(replacements + bytes([rng.randrange(256)]))
        path.write_bytes(bytes(damaged[:rng.randrange(len(damaged))] if rng.random() < 0.1 else damaged))
        try:
            codec.load_file(path)
        except ValueError:
            pass


def test_shared_memory_is_refused_and_names_the_groups(tmp_path):
    path = tmp_path / "shared.safetensors"
    path.write_bytes(b"kept")
    weight = torch.randn(4, 4)
    flat = torch.arange(10.0)
    tensors = {"decoder.weight": weight, "embedding.weight": weight, "own": torch.ones(2),
               "head": flat[:6], "tail": flat[4:], "apart": flat[8:]}
    with pytest.raises(RuntimeError, match="Some tensors share memory") as raised:
        codec.save_file(tensors, path)
    message = str(raised.value)
    assert '["decoder.weight", "embedding.weight"]' in message or \
        '["embedding.weight", "decoder.weight"]' in message
    assert '"head", "tail", "apart"' in message and '"own"' not in message
    assert path.read_bytes() == b"kept"  # nothing was written
    # Views of one storage that do not overlap lose nothing when stored apart.
    codec.save_file({"first": flat[:5], "second": flat[5:]}, path)
    assert torch.equal(codec.load_file(path)["second"], flat[5:])


@pytest.mark.parametrize("tensors, metadata, error, message", [
    ({"t": torch.zeros(3, 4).t()}, None, ValueError, 'tensor "t" is not contiguous'),
    ({"t": torch.zeros(2, dtype=torch.complex64)}, None, ValueError, "cannot hold"),
    ({"t": torch.zeros(2).to_sparse()}, None, ValueError, "not dense"),
    ({"__metadata__": torch.zeros(1)}, None, ValueError, "names the metadata"),
    ({1: torch.zeros(1)}, None, TypeError, "tensor names must be text"),
    ({"t": [1.0]}, None, TypeError, 'entry "t" is a list, not a tensor'),
    ([("t", torch.zeros(1))], None, TypeError, "takes a dict"),
    ({"t": torch.zeros(1)}, {"k": 1}, TypeError, 'metadata must map text to text, but "k" maps to int'),
    ({"t": torch.zeros(1)}, {2: "v"}, TypeError, "metadata keys must be text"),
    ({"t": torch.zeros(1)}, [("k", "v")], TypeError, "metadata must be a dict"),
    ({"\ud800": torch.zeros(1)}, None, ValueError, "tensor names must be valid Unicode text"),
    ({"t": torch.zeros(1)}, {"\udc00": "v"}, ValueError, "metadata keys must be valid Unicode text"),
    ({"t": torch.zeros(1)}, {"k": "\udc00"}, ValueError, 'the metadata value of "k" must be valid Unicode text'),
], ids=["non-contiguous", "complex", "sparse", "reserved name", "name not text", "not a tensor",
        "not a dict", "metadata value", "metadata key", "metadata not a dict", "name with a lone surrogate",
        "metadata key with a lone surrogate", "metadata value with a lone surrogate"])
def test_save_refusals_leave_the_file_alone(tmp_path, tensors, metadata, error, message):
    path = tmp_path / "kept.safetensors"
    path.write_bytes(b"kept")
    with pytest.raises(error, match=message):
        codec.save_file(tensors, path, metadata=metadata)
    assert path.read_bytes() == b"kept"


def test_a_header_readers_would_refuse_is_not_written(tmp_path):
    path = tmp_path / "kept.safetensors"
    path.write_bytes(b"kept")
    with pytest.raises(ValueError, match="kept.safetensors'?: its header would take 100000") as raised:
        codec.save_file({"t": torch.zeros(1)}, path, metadata={"note": "x" * 100_000_000})
    assert "above the limit of 100000000 bytes" in str(raised.value)
    assert path.read_bytes() == b"kept"


def test_parameters_and_views_save_their_data(tmp_path):
    layer = torch.nn.Linear(3, 2)
    path = tmp_path / "layer.safetensors"
    negated = torch.tensor([[1 + 2j]]).conj().imag  # a contiguous view with the negative bit
    assert negated.is_neg() and negated.is_contiguous()
    codec.save_file({**layer.state_dict(), "row": torch.arange(12.0).view(3, 4)[1], "negated": negated}, path)
    loaded = codec.load_file(path)
    assert torch.equal(loaded["weight"], layer.weight.detach()) and not loaded["weight"].requires_grad
    assert loaded["row"].tolist() == [4.0, 5.0, 6.0, 7.0]
    assert loaded["negated"].tolist() == [[-2.0]]


@pytest.mark.skipif(importlib.util.find_spec("safetensors") is not None,
                    reason="the published safetensors package is installed")
def test_net_tools_binds_the_codec_or_the_published_package(tmp_path, child_env):
    assert net_tools.load_file is codec.load_file
    assert net_tools.save_file is codec.save_file
    assert net_tools.safe_open is codec.safe_open
    # With a package of that name importable, its functions are bound instead.
    package = tmp_path / "safetensors"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "torch.py").write_text("def load_file(): pass\ndef save_file(): pass\nclass safe_open: pass\n")
    script = ("from lumoraxt import net_tools\n"
              "print(net_tools.load_file.__module__, net_tools.save_file.__module__, net_tools.safe_open.__module__)")
    env = dict(child_env, PYTHONPATH=os.pathsep.join([str(tmp_path), child_env["PYTHONPATH"]]))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["safetensors.torch"] * 3
