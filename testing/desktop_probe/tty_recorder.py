#!/usr/bin/python3
"""Records what is typed into the terminal it runs in (xterm -e tty_recorder.py OUT), as the programs a
terminal runs read it: the terminal in raw mode, its bytes decoded as UTF-8.

  tty_recorder.py OUT

Writes the terminal's window id (the variable WINDOWID that xterm gives its program) as OUT's first
line, then appends every character that arrives, flushing after each read, until the terminal closes.
"""

import codecs
import os
import sys
import tty

with open(sys.argv[1], "w", encoding="utf-8") as out:
    out.write(os.environ.get("WINDOWID", "") + "\n")
    out.flush()
    tty.setraw(0)
    decoder = codecs.getincrementaldecoder("utf-8")()
    while True:
        chunk = os.read(0, 4096)
        if not chunk:
            break
        out.write(decoder.decode(chunk))
        out.flush()
