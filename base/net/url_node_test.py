#!/usr/bin/env python3
"""The URL parser of base/net (through web_fetch_probe) against Node's built-in URL.

A corpus of URLs, hand-picked ones and a few hundred generated from pools of parts, goes to both; they
must agree on which URLs parse, and on `href` and `hostname` of each that does. The corpus leans on
what parsers read differently: backslashes, user information with "@", ":", "#" and "\\" in it,
percent-encoded and numeric hosts (decimal, octal, hexadecimal, fewer than four parts, out of range),
IPv6 forms (compressed, embedded IPv4, invalid), internationalised names, ports, dot segments, and the
characters each part percent-encodes. Error texts are not compared (Node has none of its own).

Usage: url_node_test.py WEB_FETCH_PROBE
"""
import json
import os
import random
import subprocess
import sys

SEED = 4121
GENERATED = 600
HERE = os.path.dirname(os.path.abspath(__file__))

CURATED = [
    # schemes and slashes
    "http://example.com", "HTTP://EXAMPLE.COM/", "hTtPs://Example.Com:443/", "http:example.com/a",
    "http:/example.com/a", "http:///example.com/a", "http:\\\\example.com\\a\\b", "https:/\\example.com",
    "http://example.com\\a\\..\\b", "ws://example.com:80/", "wss://example.com:443/x", "ftp://example.com:21/",
    "foo://example.com\\a", "foo:/\\example.com", "foo:\\\\example.com", "example.com", "//example.com/",
    "/path", "", " ", "1http://x/", "h+t-t.p://x/", "http", "http:", "mailto:A@B.com", "javascript:alert(1)",
    "data:text/plain,hi there", "urn:isbn:0451450523", "foo:", "foo:/", "foo://", "foo:///", "foo://@/",
    "foo:/..//x", "foo://h/..//x", "foo://h/..", "foo:/..", "foo://h/.", "foo://h/%2e%2e?x", "foo:/.//x", "sc://ñ.com/", "sc://%/", "sc://a%zz/", "sc://[::1]/",
    "sc://[::1/", "sc://a b/", "sc://a^b/", "sc://a|b/", "sc://a<b/",
    # white space and controls
    "  http://example.com/  ", "\t\nhttp://exa\tmple.com/a\nb\r", "\x00http://example.com/\x1f",
    "http://exa mple.com/", "http://example.com/a b c",
    # user information
    "http://user@example.com/", "http://user:pass@example.com/", "http://:pass@example.com/",
    "http://user:@example.com/", "http://@example.com/", "http://:@example.com/", "http://a@b@c/",
    "http://a:b@c:d@e/", "http://user:pa:ss@example.com/", "http://us er:p w@example.com/",
    "http://us%65r@example.com/", "http://ü:ß@example.com/", "http://a\\b@example.com/",
    "foo://a\\b@example.com/", "http://evil.com#@good.com/", "http://evil.com?@good.com/",
    "http://evil.com\\@good.com/", "http://good.com:80@evil.com/", "http://[::1]@evil.com/",
    "http://user@/", "http://user@:80/", "http://a:b@/x", "http://%40@example.com/",
    "http://a;b=c,d@example.com/", "http://a|^`{}[]@example.com/",
    # numeric hosts
    "http://127.0.0.1/", "http://2130706433/", "http://0x7f000001/", "http://0x7F.1/", "http://0177.0.0.1/",
    "http://0177.0.0.01/", "http://127.1/", "http://127.0.1/", "http://127.0.0.1./", "http://127.0.0.1../",
    "http://0/", "http://0x/", "http://0x.0x.0x.0x/", "http://00/", "http://09/", "http://0x0g/",
    "http://4294967295/", "http://4294967296/", "http://0xffffffff/", "http://0x100000000/",
    "http://037777777777/", "http://040000000000/", "http://1.2.3.256/", "http://1.2.65536/",
    "http://1.2.65535/", "http://1.16777215/", "http://1.16777216/", "http://256.0.0.1/",
    "http://1.2.3.4.5/", "http://1.2.3.4.5./", "http://a.1/", "http://a.0x1/", "http://1.a/", "http://1.2.a.4/",
    "http://a.09/", "http://999999999999999999999999/", "http://%31%32%37.0.0.1/", "http://127.0.0.%31/",
    "http://%30x7f.1/", "http://１２７.0.0.1/", "http://0x7f.0.0.1.example.com/",
    # IPv6
    "http://[::1]/", "http://[::]/", "http://[0:0:0:0:0:0:0:1]/", "http://[0000:0000::0001]/",
    "http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "http://[::127.0.0.1]/", "http://[::1.2.3.4]/",
    "http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:7:1.2.3.4]/", "http://[1:2:3:4:5:6:7:8]/",
    "http://[1::8]/", "http://[1:0:0:0:0:0:0:0]/", "http://[0:0:1:0:0:0:0:0]/", "http://[1:0:0:2:0:0:0:3]/",
    "http://[1:0:0:2:0:0:3:4]/", "http://[fe80::1]/", "http://[FE80::ABCD]/", "http://[::1:2:3:4:5:6:7]/",
    "http://[1:2:3:4:5:6:7::]/", "http://[64:ff9b::8.8.8.8]/", "http://[2002:7f00:1::]:8080/",
    "http://[::1]:80/", "http://[::1]:8080/a", "http://[::1/", "http://[::1]x/", "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[:1]/", "http://[1:::2]/", "http://[::ffff:1.2.3]/", "http://[::1.2.3.4.5]/", "http://[1::2::3]/",
    "http://[g::1]/", "http://[::1.2.3.04]/", "http://[::1.2.3.256]/", "http://[1:2:3:4:5:6:7:1.2.3.4]/",
    "http://[12345::1]/", "http://[::%31]/", "http://[%3A%3A1]/", "http://[::1%25eth0]/", "http://[]/",
    "http://[", "http://]/",
    # internationalised and odd names
    "http://bücher.de/", "http://BÜCHER.de/", "http://xn--bcher-kva.de/", "http://XN--BCHER-KVA.de/",
    "http://faß.de/", "http://ＥＸＡＭＰＬＥ．com/", "http://münchen.de/", "http://日本.jp/",
    "http://www.ex%C3%A4mple.com/", "http://%C2%ADsoft.com/", "http://%C2%AD/", "http://xn--a.com/",
    "http://ab--cd.com/", "http://-ab-.com/", "http://a_b.com/", "http://a..b/", "http://.a/", "http://a./",
    "http://a%2Eb/", "http://a%00b/", "http://a%20b/", "http://a%25b/", "http://a%/", "http://%zz/",
    "http://a%41b.com/", "http://!$&'()*+,;=~.com/", "http://a\"b.com/", "http://a{b}.com/", "http://a`b.com/",
    "http://%ff/", "http://%e2%98%83.com/", "http://☃.com/", "http://localhost/", "http://LOCALHOST./",
    "http://example.com.:8080/",
    # ports
    "http://example.com:80/", "http://example.com:0080/", "http://example.com:/", "http://example.com:0/",
    "http://example.com:65535/", "http://example.com:65536/", "http://example.com:8x/",
    "http://example.com:-1/", "http://example.com: 80/", "http://example.com:99999999999999999999/",
    "https://example.com:80/", "https://example.com:443/", "foo://example.com:80/", "foo://example.com:/",
    "http://example.com:8080\\x",
    # paths, queries, fragments
    "http://example.com/a/./b/../c", "http://example.com/a/%2e/b/%2E%2e/c", "http://example.com/.%2e/x",
    "http://example.com/%2e%2e", "http://example.com/a/..", "http://example.com/a/.", "http://example.com/../../x",
    "http://example.com/a//b", "http://example.com/é/ü?é#é", "http://example.com/{}|^`\"<>",
    "http://example.com/?'\"<>`{}|^", "http://example.com/#'\"<>`{}|^ ", "http://example.com/%7e~%zz",
    "http://example.com/a?b?c#d#e", "http://example.com?x", "http://example.com#x", "http://example.com/?",
    "http://example.com/#", "http://example.com/a%2fb", "http://example.com/c:/x", "http://example.com/c|/x",
    "foo://example.com/a/./b/../c?'\"#`", "foo:/a/../b", "foo:a b?c d#e f", "foo:\x7f\x01", "foo://h/\x7f",
    # files
    "file:///etc/passwd", "file://localhost/etc/passwd", "file://host/share/x", "file:///c:/x/../..",
    "file:///c|/x", "file://c:/x", "file:c:\\x\\y", "file:/x/y", "file:x", "file://[::1]/x",
]

SCHEMES = ["http", "HTTP", "https", "hTtPs", "ws", "ftp", "foo"]
SEPARATORS = ["://", "://", "://", ":\\\\", ":/\\", ":", ":///", ":\\/"]
USERINFO = ["", "", "", "", "user@", "user:pass@", ":pass@", "@", "a@b@", "us%20er:p%3Ass@", "u ser@",
            "user:@", "ü:ß@", "a:b:c@", "x\\y@", "evil.com#@", "evil.com?@", "[::1]@"]
HOSTS = ["example.com", "EXAMPLE.com", "exa%6Dple.com", "%65xample.com", "127.0.0.1", "2130706433",
         "0x7f000001", "0x7F.0.0.1", "0177.0.0.01", "127.1", "127.0.1", "1.2.3.4.", "0", "0x", "4294967295",
         "4294967296", "1.2.3.256", "256.1", "1.256", "0xffffffff", "%31%32%37.0.0.1", "１２７.0.0.1",
         "[::1]", "[::]", "[::ffff:127.0.0.1]", "[::127.0.0.1]", "[1:2:3:4:5:6:7:8]", "[1::8]",
         "[1:0:0:0:0:0:0:0]", "[FE80::ABCD]", "[1:2:3:4:5:6:1.2.3.4]", "[64:ff9b::8.8.8.8]", "[::1",
         "[1:::2]", "[::ffff:1.2.3]", "bücher.de", "xn--bcher-kva.de", "faß.de", "ＥＸＡＭＰＬＥ.com", "a.b.c.",
         "a..b", "localhost", "a_b.com", "-ab.com", "日本.jp", "a%2eb.com", "a%00b", "a%20b", "a b", "a^b",
         "a%", "a%41b", ""]
PORTS = ["", "", "", ":", ":80", ":443", ":0", ":8080", ":65535", ":65536", ":0080", ":8x", ":99999999999"]
PATHS = ["", "", "/", "/a/b", "/a/./b/../c", "/a/%2e/b/%2E%2e/c", "\\a\\b", "/a b", "/é", "/%7e~", "/..",
         "/../../x", "/a//b", "/.%2e/x", "/%2e%2e", "/a/..", "/c:/x", "/{}|^`", "/\"<>"]
QUERIES = ["", "", "", "?", "?a=b", "?a b", "?'\"<>`", "?é", "?a=%zz", "?#"]
FRAGMENTS = ["", "", "", "#", "#frag", "#a b", "#é", "#`<>\"", "#a#b"]
NOISE = ["", "", "", "", " ", "\t", "\n", "\x01"]


def generated(count):
    rng = random.Random(SEED)
    urls = []
    for _ in range(count):
        url = (rng.choice(SCHEMES) + rng.choice(SEPARATORS) + rng.choice(USERINFO) + rng.choice(HOSTS) +
               rng.choice(PORTS) + rng.choice(PATHS) + rng.choice(QUERIES) + rng.choice(FRAGMENTS))
        # White space and controls at either end, and a tab or line break inside, now and then.
        url = rng.choice(NOISE) + url + rng.choice(NOISE)
        if rng.random() < 0.1:
            at = rng.randrange(len(url) + 1)
            url = url[:at] + rng.choice(["\t", "\n", "\r"]) + url[at:]
        urls.append(url)
    return urls


SPECIAL_SCHEMES = {"http", "https", "ws", "wss", "ftp", "file"}


def known_node_difference(theirs, mine):
    """Node's URL (ada) drops the path of a non-special URL whose first segment is "..": "foo://h/.." reads
    "foo://h" there, but "foo://h/" by the standard (the ".." shortens the empty path, then an empty
    segment is appended), and "foo://h/." reads "foo://h/" in both. Ours follows the standard."""
    if theirs["href"].split(":", 1)[0] in SPECIAL_SCHEMES or theirs["hostname"] != mine["hostname"]:
        return False
    ours = mine["href"]
    return any(ours[i] == "/" and ours[:i] + ours[i + 1:] == theirs["href"] for i in range(len(ours)))


def run(command, urls):
    done = subprocess.run(command, input=json.dumps(urls).encode("utf-8"), capture_output=True, check=True)
    return json.loads(done.stdout)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    urls = CURATED + generated(GENERATED)
    node = run(["node", os.path.join(HERE, "url_node_reference.mjs")], urls)
    ours = run([sys.argv[1], "url"], urls)
    failures = []
    known = []
    for url, theirs, mine in zip(urls, node, ours):
        if "error" in theirs or "error" in mine:
            if ("error" in theirs) != ("error" in mine):
                failures.append(f"{url!r}: node {theirs}, ours {mine}")
        elif (theirs["href"], theirs["hostname"]) != (mine["href"], mine["hostname"]):
            if known_node_difference(theirs, mine):
                known.append(url)
            else:
                failures.append(f"{url!r}: node {theirs}, ours {mine}")
    parsed = sum(1 for result in node if "error" not in result)
    print(f"{len(urls)} URLs ({parsed} parse, {len(urls) - parsed} refused); "
          f"{len(known)} with a leading \"..\" in a non-special path, where Node departs from the standard")
    for failure in failures[:40]:
        print(failure)
    if failures:
        print(f"{len(failures)} URLs read differently", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
