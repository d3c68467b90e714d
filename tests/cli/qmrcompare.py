#!/usr/bin/env python3
"""Compares two qmr files block by block with nothing but the standard library.

  qmrcompare.py [--history-args] A B

Every block (found by its "QMR_DataBlockID") must be in both files with the same header values
and the same binary section, bit for bit. With --history-args the "History-" lines may differ in
the arguments that give a run its range and output: the options -i<n>fst, -i<n>lst, -i<n>inc,
-onam and -omod with their values, and -p/+p. Files ending in .gz are read through gzip.
Prints one line per difference and exits 1, or prints "same: N blocks" and exits 0.
"""

import gzip
import re
import sys

SYMBOL = re.compile(rb"([^\r\n=]+?) = (.*?) ;\r\n", re.S)
RANGE_OPTION = re.compile(r"^[-+](i[1-9](fst|lst|inc)|onam|omod)$", re.I)


def read_blocks(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        buf = f.read()
    blocks = {}
    order = []
    pos = 0
    while pos < len(buf):
        if buf[pos:pos + 3] != b"{\r\n":
            raise ValueError("%s: no header at byte %d" % (path, pos))
        end = buf.find(b"\r\n}\n", pos)
        if end < 0:
            raise ValueError("%s: header without end at byte %d" % (path, pos))
        symbols = {}
        for key, value in SYMBOL.findall(buf[pos + 3:end + 2]):
            symbols[key.decode("latin-1").strip()] = value.decode("latin-1")
        start = end + 4
        size = int(symbols.get("QMR_BinarySize", "0"))
        ident = symbols.get("QMR_DataBlockID", "All.General")
        blocks[ident] = (symbols, buf[start:start + size])
        order.append(ident)
        pos = start + size
    return blocks, order


def history_words(line):
    """The words of a history line without the range and output arguments."""
    words = re.findall(r'"[^"]*"|\S+', line)
    kept = []
    skip = False
    for word in words:
        if skip:
            skip = False
        elif RANGE_OPTION.match(word):
            skip = True
        elif word.lower() in ("-p", "+p"):
            pass
        else:
            kept.append(word)
    return kept


def main(argv):
    args = argv[1:]
    loose_history = False
    if args and args[0] == "--history-args":
        loose_history = True
        args = args[1:]
    if len(args) != 2:
        sys.stderr.write(__doc__)
        return 2
    a, a_order = read_blocks(args[0])
    b, _ = read_blocks(args[1])
    problems = []
    for ident in sorted(set(a) ^ set(b)):
        problems.append("block %s only in %s" % (ident, args[0] if ident in a else args[1]))
    for ident in a_order:
        if ident not in b:
            continue
        (sa, da), (sb, db) = a[ident], b[ident]
        for key in sorted(set(sa) | set(sb)):
            va, vb = sa.get(key), sb.get(key)
            if va == vb:
                continue
            if loose_history and key.startswith("History-") and va is not None and vb is not None:
                if history_words(va) == history_words(vb):
                    continue
            problems.append("block %s, key %s: %r / %r" % (ident, key, va, vb))
        if da != db:
            problems.append("block %s: binary sections differ" % ident)
    for line in problems:
        print(line)
    if problems:
        return 1
    print("same: %d blocks" % len(a))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
