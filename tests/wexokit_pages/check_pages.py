#!/usr/bin/env python3
"""Reads discovery pages with Python's own JSON parser and prints one summary
line per page, ending with the digest of its exact bytes; fails on a page that
is not JSON or holds a non-text leaf."""
import hashlib
import json
import sys


def leaves_are_text(value):
    if isinstance(value, dict):
        return all(leaves_are_text(v) for v in value.values())
    if isinstance(value, list):
        return all(leaves_are_text(v) for v in value)
    return isinstance(value, str)


def main(paths):
    for path in paths:
        with open(path, "rb") as f:
            raw = f.read()
        page = json.loads(raw.decode("utf-8"))
        if not isinstance(page, dict) or not leaves_are_text(page):
            print(f"{path}: not a page of texts")
            return 1
        nodes = page.get("nodes")
        nodes = [] if nodes == "" else nodes
        macs = [n.get("mac_address", "") for n in nodes]
        print(f"{page['page_current']}/{page['page_total']} first={page['page_is_first']} "
              f"last={page['page_is_last']} header={'result_state' in page} nodes={len(nodes)} "
              f"from={macs[0] if macs else '-'} to={macs[-1] if macs else '-'} "
              f"net={page.get('network', {}).get('address', '-')} "
              f"sha256={hashlib.sha256(raw).hexdigest()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
