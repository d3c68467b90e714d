"""Replaces header text of a qmr file in place without moving its binary data: the header
padding after the change gives or takes the difference in length.

    python3 qmrpatch.py FILE OLD NEW     (a literal \\r\\n in NEW becomes a line end)
"""
import sys

path, old, new = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
new = new.replace(b"\\r\\n", b"\r\n")
buf = open(path, "rb").read()
at = buf.index(old)
buf = buf[:at] + new + buf[at + len(old):]
grow = len(new) - len(old)
pad = buf.index(b" " * 70, at + len(new))
buf = buf[:pad] + buf[pad + grow:] if grow > 0 else buf[:pad] + b" " * -grow + buf[pad:]
open(path, "wb").write(buf)
