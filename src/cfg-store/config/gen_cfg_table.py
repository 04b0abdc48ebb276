#!/usr/bin/python3
"""Builds the built-in configuration blob from its source table.

The table (items.tsv) has one row per item, tab-separated:
    id  name  type  value-or-English  Simplified-Chinese  Traditional-Chinese  comment
type is raw, text, u8, u16 or u32 and must agree with the id's type bits.
Numbers are decimal or 0x-hexadecimal; raw values are hexadecimal bytes.
Texts take the escapes \\n, \\r, \\t and \\\\; the two Chinese columns are
empty for anything but texts. A text has all three columns, or none (an empty
setting). Lines starting with '#' and blank lines are skipped.

The blob is a big-endian u32 length followed by the records in table order:
u32 id, u32 data length, data (all little-endian). A text's data is one cell
per language column: u8 column, u32 length with the NUL, UTF-8 text, NUL.

Refused: duplicate ids (two items on one table and index), ids or types that
do not fit, missing columns, numbers out of range, and references
"$(0x........)" to items that do not exist or that the store could not expand
within its passes (including references that loop).

    gen_cfg_table.py items.tsv --cpp out.cpp [--blob out.bin]
"""
import argparse
import os
import re
import struct
import sys

TYPES = {"raw": 0, "text": 1, "u8": 2, "u16": 3, "u32": 4}
WIDTH = {"u8": 1, "u16": 2, "u32": 4}
COLUMNS = 7
MAX_PASSES = 5  # expansion passes of the store
TEXT_ROOM = 2047  # the store reads a text with this room, NUL included
REF = re.compile(r"\$\(0x([0-9A-Fa-f]{8})\)")
ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\"}


class TableError(Exception):
    pass


def unescape(text, where):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            if i + 1 >= len(text) or text[i + 1] not in ESCAPES:
                raise TableError(f"{where}: bad escape in {text!r}")
            out.append(ESCAPES[text[i + 1]])
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def parse_number(text, where):
    try:
        return int(text, 0)
    except ValueError:
        raise TableError(f"{where}: not a number: {text!r}") from None


def read_table(path):
    items = []
    seen = {}
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            where = f"{path}:{lineno}"
            fields = line.split("\t")
            if len(fields) != COLUMNS:
                raise TableError(f"{where}: {len(fields)} columns, {COLUMNS} expected")
            id_text, name, type_name, value, zh_cn, zh_tw, _comment = fields
            if not re.fullmatch(r"0x[0-9A-Fa-f]{8}", id_text):
                raise TableError(f"{where}: bad id {id_text!r}")
            item_id = int(id_text, 16)
            if type_name not in TYPES:
                raise TableError(f"{where}: bad type {type_name!r}")
            if item_id & 0xFF80F000:
                raise TableError(f"{where}: id {id_text} uses bits outside table 0-7, type and "
                                 "index")
            if (item_id >> 16) & 0xF != TYPES[type_name]:
                raise TableError(f"{where}: id {id_text} does not carry type {type_name}")
            if not name:
                raise TableError(f"{where}: item without a name")
            key = (item_id >> 20 & 0xF, item_id & 0xFFF)
            if key in seen:
                raise TableError(f"{where}: duplicate id {id_text} (table {key[0]}, index "
                                 f"{key[1]:#x} already used at line {seen[key]})")
            seen[key] = lineno
            if type_name == "text":
                texts = [unescape(t, where) for t in (value, zh_cn, zh_tw)]
                # All three empty is a deliberately empty setting; one left
                # out is a forgotten translation.
                if any(texts) and not all(texts):
                    raise TableError(f"{where}: text {id_text} needs all three language columns")
                for t in texts:
                    if len(t.encode("utf-8")) + 1 > TEXT_ROOM:
                        raise TableError(f"{where}: text {id_text} longer than the store reads")
                    if "\0" in t:
                        raise TableError(f"{where}: NUL inside text {id_text}")
                data = texts
            else:
                if zh_cn or zh_tw:
                    raise TableError(f"{where}: {type_name} item {id_text} has language columns")
                if type_name == "raw":
                    try:
                        data = bytes.fromhex(value)
                    except ValueError:
                        raise TableError(f"{where}: raw value is not hexadecimal bytes") from None
                    if not data:
                        raise TableError(f"{where}: empty raw value")
                else:
                    number = parse_number(value, where)
                    if not 0 <= number < 1 << (8 * WIDTH[type_name]):
                        raise TableError(f"{where}: {number} does not fit {type_name}")
                    data = number
            items.append((item_id, type_name, data, where))
    return items


def check_references(items):
    by_id = {item_id: (type_name, data, where) for item_id, type_name, data, where in items}
    depth = {}

    def text_depth(item_id, column, stack):
        key = (item_id, column)
        if key in depth:
            return depth[key]
        if key in stack:
            raise TableError(f"{by_id[item_id][2]}: reference loop through {item_id:#010x}")
        type_name, data, where = by_id[item_id]
        deepest = 0
        for ref in REF.findall(data[column]):
            ref_id = int(ref, 16)
            if ref_id not in by_id:
                raise TableError(f"{where}: reference to missing item 0x{ref}")
            sub = 0
            if by_id[ref_id][0] == "text":
                sub = text_depth(ref_id, column, stack | {key})
            deepest = max(deepest, 1 + sub)
        depth[key] = deepest
        return deepest

    for item_id, type_name, _data, where in items:
        if type_name != "text":
            continue
        for column in range(3):
            if text_depth(item_id, column, frozenset()) > MAX_PASSES:
                raise TableError(f"{where}: references nest deeper than {MAX_PASSES} levels")


def encode(items):
    out = bytearray()
    for item_id, type_name, data, _where in items:
        if type_name == "text":
            body = bytearray()
            for column, text in enumerate(data):
                raw = text.encode("utf-8") + b"\0"
                body += struct.pack("<BI", column, len(raw)) + raw
        elif type_name == "raw":
            body = data
        else:
            body = data.to_bytes(WIDTH[type_name], "little")
        out += struct.pack("<II", item_id, len(body)) + body
    return struct.pack(">I", len(out)) + bytes(out)


def cpp_source(blob, table_name):
    lines = [
        f"/* Generated from {table_name} by gen_cfg_table.py: edit the table, not this file. */",
        '#include "ko/cfg_store.h"',
        "",
        f'extern "C" alignas(4) const u8 g_pu1ConfigProjStd[{len(blob)}] = {{',
    ]
    for i in range(0, len(blob), 16):
        lines.append("    " + ", ".join(f"0x{b:02X}" for b in blob[i:i + 16]) + ",")
    lines += ["};", ""]
    return "\n".join(lines)


def write_file(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description="Build the configuration blob.")
    parser.add_argument("table")
    parser.add_argument("--cpp")
    parser.add_argument("--blob")
    args = parser.parse_args()
    try:
        items = read_table(args.table)
        check_references(items)
    except (TableError, OSError, UnicodeDecodeError) as e:
        print(f"gen_cfg_table: {e}", file=sys.stderr)
        return 1
    blob = encode(items)
    if args.blob:
        write_file(args.blob, blob)
    if args.cpp:
        write_file(args.cpp, cpp_source(blob, os.path.basename(args.table)).encode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
