#!/usr/bin/env python3
"""Reads what wexokit-host printed: one JSON reply after another (a page spans
several lines). Writes one tab-separated line per finding:
  reply <n> <type> <state>            every reply, in order
  page<n> <path> <value>              every header leaf of the n-th page
  <address> <path> <value>            every leaf of a node, under its first address
Paths join member names with dots and array positions with their index.
Exits 1 when the output holds anything that is not JSON."""
import json
import sys


def leaves(value, path, out):
    if isinstance(value, dict):
        for key, child in value.items():
            leaves(child, f"{path}.{key}" if path else key, out)
    elif isinstance(value, list):
        for i, child in enumerate(value):
            leaves(child, f"{path}.{i}", out)
    else:
        out.append((path, value))


def replies(text):
    decoder = json.JSONDecoder()
    at = 0
    while True:
        while at < len(text) and text[at].isspace():
            at += 1
        if at == len(text):
            return
        try:
            value, at = decoder.raw_decode(text, at)
        except json.JSONDecodeError as e:
            sys.exit(f"not JSON at offset {at}: {e}")
        yield value


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    pages = 0
    for n, reply in enumerate(replies(text)):
        result = reply.get("result")
        state = result.get("state", "") if isinstance(result, dict) else ""
        print(f"reply\t{n}\t{reply.get('type')}\t{state}")
        page = result.get("discoverydata") if isinstance(result, dict) else None
        if not isinstance(page, dict):
            continue
        pages += 1
        nodes = page.pop("nodes", "")
        found = []
        leaves(page, "", found)
        for path, value in found:
            print(f"page{pages}\t{path}\t{value}")
        for node in nodes if isinstance(nodes, list) else []:
            addresses = node.get("address_list") or [""]
            found = []
            leaves(node, "", found)
            for path, value in found:
                print(f"{addresses[0]}\t{path}\t{value}")


if __name__ == "__main__":
    main()
