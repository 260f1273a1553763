#!/usr/bin/env python3
"""Checks the host guide's ctypes bindings against kelo_audio.h.

Both the export table and the complete host's BINDINGS must give, for each of
the fifteen exports, argtypes and restype of the C type's kind, width and
signedness on Windows x64 (LLP64). Texts handed out must be c_void_p (a
c_char_p restype loses the pointer ka_free needs), texts taken c_char_p.
The example is compiled with py_compile; running it needs Windows and the DLL,
so this test does not run it."""
import ast
import pathlib
import re
import subprocess
import sys
import tempfile

EXPORTS = 15

# What a ctypes name is on Windows x64: (kind, bits, signed).
CTYPES = {
    "c_int8": ("int", 8, True), "c_uint8": ("int", 8, False),
    "c_int16": ("int", 16, True), "c_uint16": ("int", 16, False),
    "c_int32": ("int", 32, True), "c_uint32": ("int", 32, False),
    "c_int64": ("int", 64, True), "c_uint64": ("int", 64, False),
    "c_int": ("int", 32, True), "c_uint": ("int", 32, False),
    "c_long": ("int", 32, True), "c_ulong": ("int", 32, False),
    "c_longlong": ("int", 64, True), "c_ulonglong": ("int", 64, False),
    "c_size_t": ("int", 64, False), "c_ssize_t": ("int", 64, True),
    "c_bool": ("bool", 8, False),
    "c_float": ("float", 32, True), "c_double": ("float", 64, True),
    "c_void_p": ("pointer", 64, False),
    "c_char_p": ("text in", 64, False),
    "c_wchar_p": ("wide text", 64, False),
    "POINTER(c_float)": ("float array", 64, False),
    "POINTER(c_double)": ("double array", 64, False),
    "None": ("void", 0, False),
}

# What a C type of the header is, as ctypes must take or give it.
C_SCALARS = {
    "int32_t": ("int", 32, True), "uint32_t": ("int", 32, False),
    "int64_t": ("int", 64, True), "uint64_t": ("int", 64, False),
    "int": ("int", 32, True), "unsigned": ("int", 32, False),
    "size_t": ("int", 64, False), "intptr_t": ("int", 64, True), "ptrdiff_t": ("int", 64, True),
    "float": ("float", 32, True), "double": ("float", 64, True),
    "void": ("void", 0, False),
}


def c_kind(c_type):
    """The (kind, bits, signed) a C parameter or result type must be bound as."""
    text = " ".join(c_type.replace("*", " * ").split())
    if text in ("const char *",):
        return ("text in", 64, False)
    if text == "char *":
        return ("pointer", 64, False)  # a text handed out, or given back to ka_free
    if text in ("float *", "const float *"):
        return ("float array", 64, False)
    if text in ("double *", "const double *"):
        return ("double array", 64, False)
    if text.endswith("*"):
        return ("pointer", 64, False)  # a handle
    if text in C_SCALARS:
        return C_SCALARS[text]
    raise ValueError(f"no binding known for the C type {c_type!r}")


PROTOTYPE = re.compile(r"^\s*([A-Za-z_][\w\s\*]*?)\s*\b(ka_\w+)\s*\(([^)]*)\)\s*KA_NOEXCEPT\s*;", re.MULTILINE)


def header_prototypes(header):
    found = {}
    for result, name, params in PROTOTYPE.findall(pathlib.Path(header).read_text(encoding="utf-8")):
        # "StreamHandle* ka_open" puts the star with the result; a name's star too.
        result = result.strip()
        types = []
        params = params.strip()
        if params and params != "void":
            for param in params.split(","):
                words = param.replace("*", " * ").split()
                types.append(" ".join(words[:-1]))  # drop the parameter's name
        found[name] = (types, result)
    return found


def ctypes_name(text):
    text = text.strip().replace("ctypes.", "").replace("C.", "")
    return re.sub(r"\s+", "", text)


def split_list(text):
    text = text.strip()
    if not (text.startswith("[") and text.endswith("]")):
        raise ValueError(f"argtypes {text!r} is not a list")
    inner = text[1:-1].strip()
    if not inner:
        return []
    parts, depth, current = [], 0, ""
    for ch in inner:
        if ch == "," and depth == 0:
            parts.append(current)
            current = ""
            continue
        depth += ch == "("
        depth -= ch == ")"
        current += ch
    parts.append(current)
    return [ctypes_name(p) for p in parts]


TABLE_ROW = re.compile(r"^\| `(ka_\w+)` \| `([^`]*)` \| `([^`]*)` \|")


def guide_table(guide_text):
    rows = {}
    for line in guide_text.splitlines():
        m = TABLE_ROW.match(line)
        if m:
            rows[m.group(1)] = (split_list(m.group(2)), ctypes_name(m.group(3)))
    return rows


def guide_example(guide_text):
    """The complete host's code block: the python block that defines BINDINGS."""
    for block in re.findall(r"```python\n(.*?)```", guide_text, re.DOTALL):
        if "BINDINGS = {" in block:
            return block
    raise ValueError("the guide has no python block with BINDINGS")


def example_bindings(code):
    tree = ast.parse(code)
    for node in ast.walk(tree):
        if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "BINDINGS" for t in node.targets):
            out = {}
            for key, value in zip(node.value.keys, node.value.values):
                argtypes, restype = value.elts
                out[key.value] = ([ctypes_name(ast.unparse(a)) for a in argtypes.elts],
                                  ctypes_name(ast.unparse(restype)))
            return out
    raise ValueError("the example assigns no BINDINGS")


def compare(where, bindings, prototypes, failures):
    if sorted(bindings) != sorted(prototypes):
        failures.append(f"{where} binds {sorted(bindings)}, the header declares {sorted(prototypes)}")
    for name, (params, result) in sorted(prototypes.items()):
        if name not in bindings:
            continue
        argtypes, restype = bindings[name]
        if len(argtypes) != len(params):
            failures.append(f"{where}: {name} has {len(argtypes)} argtypes, the header {len(params)} parameters")
            continue
        pairs = [(f"argument {i + 1}", c, py) for i, (c, py) in enumerate(zip(params, argtypes))]
        pairs.append(("restype", result, restype))
        for what, c_type, py in pairs:
            if py not in CTYPES:
                failures.append(f"{where}: {name} {what} is {py}, not a ctypes type this test knows")
                continue
            want, have = c_kind(c_type), CTYPES[py]
            if want != have:
                failures.append(f"{where}: {name} {what}: the header's {c_type} is {want}, {py} is {have}")


def main(header, guide, readme):
    failures = []
    prototypes = header_prototypes(header)
    if len(prototypes) != EXPORTS:
        failures.append(f"the header declares {len(prototypes)} exports, not {EXPORTS}: {sorted(prototypes)}")
    guide_text = pathlib.Path(guide).read_text(encoding="utf-8")
    compare("the guide's table", guide_table(guide_text), prototypes, failures)
    code = guide_example(guide_text)
    try:
        compare("the guide's example", example_bindings(code), prototypes, failures)
    except SyntaxError as error:
        failures.append(f"the example cannot be read as Python: {error}")

    # The README's quick start binds a few exports one line at a time.
    quick = {}
    for name, attr, value in re.findall(r"lib\.(ka_\w+)\.(argtypes|restype)\s*=\s*(.+)",
                                        pathlib.Path(readme).read_text(encoding="utf-8")):
        entry = quick.setdefault(name, [None, None])
        entry[0 if attr == "argtypes" else 1] = split_list(value) if attr == "argtypes" else ctypes_name(value)
    if not quick:
        failures.append("the README's quick start binds no export")
    compare("the README's quick start", {n: tuple(v) for n, v in quick.items()},
            {n: p for n, p in prototypes.items() if n in quick}, failures)

    with tempfile.TemporaryDirectory() as folder:
        example = pathlib.Path(folder) / "host_example.py"
        example.write_text(code, encoding="utf-8")
        compiled = subprocess.run(["/usr/bin/python3", "-m", "py_compile", str(example)],
                                  capture_output=True, text=True)
        if compiled.returncode != 0:
            failures.append(f"the example does not compile: {compiled.stderr.strip()}")
    print(f"{len(prototypes)} prototypes checked against the guide's table, its example and the README")
    print("the example is compiled, not run: it needs Windows and kelo_audio.dll")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
