#!/usr/bin/env python3
"""html_to_text (through web_fetch_probe) against the same steps written with Python's re.

A thousand pages are generated from words, white space, entities and tags: the hidden elements (script,
style, noscript, head, svg, template) opened and closed in any letter case, with or without attributes,
with blanks before ">", never closed, or closed as another of the six; the line-break tags and their
near misses (</pre>, </h7>, <bra>, "ſ" for "s", word characters beyond ASCII after a name); stray "<"
and ">"; the six entities and others that must stay. Each page's text must be the one Python's rendition
gives.

Python's re and PCRE2 read three things differently, and the pages hold none of them: "\\s" (Python
counts U+001C to U+001F as white space), "(?i)i" (Python folds "ı" and "İ" to "i") and combining marks
after a name (newer PCRE2 counts them as word characters).

Usage: html_to_text_python_test.py WEB_FETCH_PROBE
"""
import json
import random
import re
import subprocess
import sys

SEED = 4130
PAGES = 1000

# The steps, as the tool documents them.
HIDDEN = re.compile(r"(?is)<(script|style|noscript|head|svg|template)\b.*?"
                    r"</(script|style|noscript|head|svg|template)\s*>")
LINE_BREAKS = re.compile(r"(?i)<(br|/p|/div|/li|/h[1-6]|/tr|/section|/article)\b[^>]*>")
TAGS = re.compile(r"(?s)<[^>]*>")
BLANK_LINES = re.compile(r"\n[ \t\r\n]*\n")
ENTITIES = [("&nbsp;", " "), ("&lt;", "<"), ("&gt;", ">"), ("&quot;", '"'), ("&#39;", "'"), ("&amp;", "&")]
# Unicode's White_Space property (str.strip() would also take U+001C to U+001F).
WHITE_SPACE = "".join(map(chr, [0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                                0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))


def html_to_text(html):
    text = HIDDEN.sub("", html)
    text = LINE_BREAKS.sub("\n", text)
    text = TAGS.sub("", text)
    for entity, character in ENTITIES:
        text = text.replace(entity, character)
    text = "\n".join(line.strip(WHITE_SPACE) for line in text.split("\n"))
    text = BLANK_LINES.sub("\n\n", text)
    return text.strip(WHITE_SPACE)


WORDS = ["alpha", "Beta", "café", "naïve", "日本語", "x1", "_under", "½", "٣", "Ⅻ", "ſ", "K", "·", "-", "…",
         "&", ";", "done.", "2024", "a=b", "/", "\"quoted\"", "'single'"]
SPACES = [" ", " ", " ", "  ", "\t", "\n", "\n", "\n\n", "\n\n\n", "\r\n", "\u00a0", "\u2003", "\u3000",
          "\u0085", "\u2028", "\v", "\f", " \n \n ", "\u200b", "\n\t \n"]
ENTITY_TEXTS = ["&nbsp;", "&lt;", "&gt;", "&quot;", "&#39;", "&amp;", "&amp;lt;", "&amp;amp;", "&AMP;",
                "&#60;", "&copy;", "&lt", "&", "&lt;b&gt;"]
HIDDEN_NAMES = ["script", "style", "noscript", "head", "svg", "template"]
NAMES = HIDDEN_NAMES * 3 + [
    "scripts", "styles", "svgs", "heads", "br", "br", "p", "p", "pre", "div", "li", "h1", "h3", "h6", "h7", "h0",
    "tr", "td", "section", "article", "span", "a", "b", "ſcript", "ſtyle", "ſection", "ſvg", "script1",
    "scripté", "script_", "script-x", "script·", "br·", "bré", "br_", "br1", "bra", "p2", "div-x", "li·"]
ATTRIBUTES = ["", "", "", " class=x", ' href="a>b"', " data-x='1'", " a=1 b=2 c=3", "\n\tid=y", "/", " /",
              " x=<y"]
BLANKS_BEFORE_GT = ["", "", "", " ", "\n\t", "\u00a0", "\u3000"]
STRAYS = ["<", ">", "< ", "<<", ">>", "</", "<!-- note -->", "<!doctype html>", "<>", "</>", "a<b", "b>a"]


def random_case(rng, name):
    return "".join(c.upper() if rng.random() < 0.3 else c for c in name)


def tag(rng):
    name = random_case(rng, rng.choice(NAMES))
    form = rng.randrange(6)
    if form == 0:
        return "<" + name + rng.choice(ATTRIBUTES) + ">"
    if form == 1:
        return "</" + name + rng.choice(BLANKS_BEFORE_GT) + ">"
    if form == 2:
        return "<" + name + rng.choice(ATTRIBUTES)  # never closed
    if form == 3:
        return "</" + name + rng.choice(ATTRIBUTES) + ">"
    if form == 4:
        # A hidden element with content, closed as itself or as another of the six.
        opened = random_case(rng, rng.choice(HIDDEN_NAMES))
        closed = random_case(rng, rng.choice([opened.lower()] * 3 + HIDDEN_NAMES))
        inner = "".join(token(rng, depth=1) for _ in range(rng.randrange(4)))
        return "<" + opened + rng.choice(ATTRIBUTES) + ">" + inner + "</" + closed + rng.choice(BLANKS_BEFORE_GT) + ">"
    return "<" + name + "/>"


def token(rng, depth=0):
    kind = rng.choices(["word", "space", "entity", "tag", "stray"], weights=[6, 5, 2, 5 if depth == 0 else 2, 1])[0]
    if kind == "word":
        return rng.choice(WORDS)
    if kind == "space":
        return rng.choice(SPACES)
    if kind == "entity":
        return rng.choice(ENTITY_TEXTS)
    if kind == "tag":
        return tag(rng)
    return rng.choice(STRAYS)


def pages():
    rng = random.Random(SEED)
    return ["".join(token(rng) for _ in range(rng.randrange(1, 200))) for _ in range(PAGES)]


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    inputs = pages()
    done = subprocess.run([sys.argv[1], "html"], input=json.dumps(inputs).encode("utf-8"), capture_output=True,
                          check=True)
    ours = json.loads(done.stdout)
    failures = [(page, mine) for page, mine in zip(inputs, ours) if mine != html_to_text(page)]
    print(f"{len(inputs)} pages, {sum(len(page) for page in inputs)} characters")
    for page, mine in failures[:10]:
        print(f"page {page!r}\n  python {html_to_text(page)!r}\n  ours   {mine!r}")
    if failures:
        print(f"{len(failures)} pages converted differently", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
