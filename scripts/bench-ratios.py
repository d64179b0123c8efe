#!/usr/bin/env python3
"""Pairs kelm-bench results named <operation>/ours and <operation>/openssl and prints a Markdown
table with the ratio ours / openssl in operations per second (above 1 means ours is faster)."""
import json
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def main(path):
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        op, _, side = b.get("run_name", b["name"]).rpartition("/")
        if side not in ("ours", "openssl"):
            continue
        rows.setdefault(op, {})[side] = b["real_time"] * UNIT_NS[b.get("time_unit", "ns")]
    print("| operation | ours (µs/op) | openssl (µs/op) | ratio ours/openssl |")
    print("|---|---:|---:|---:|")
    for op in sorted(rows):
        r = rows[op]
        if "ours" in r and "openssl" in r:
            print(f"| {op} | {r['ours'] / 1e3:.2f} | {r['openssl'] / 1e3:.2f} | "
                  f"{r['openssl'] / r['ours']:.2f} |")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/bench.json")
