"""Reads a history CSV export with Python's csv module and compares it with the records of a
JSON history listing: same keys in the header as the records have (in order), one row per
record in order, each cell the record's value (empty when the record leaves the key out).

Usage: csv_equals_json.py EXPORT.csv LISTING.json  -> prints "ok" or the first difference and
exits 1.
"""

import csv
import json
import sys


def main(csv_path, json_path):
    with open(csv_path, "rb") as f:
        raw = f.read()
    if not raw.startswith(b"\xef\xbb\xbf"):
        return "no byte-order mark"
    # newline="" lets the reader see the quoted line breaks exactly.
    with open(csv_path, newline="", encoding="utf-8-sig") as f:
        rows = list(csv.reader(f, strict=True))
    with open(json_path, encoding="utf-8") as f:
        records = json.load(f)["records"]
    header, body = rows[0], rows[1:]
    for rec in records:
        keys = [k for k in header if k in rec]
        if keys != list(rec.keys()):
            return f"record keys {list(rec.keys())} are not in header order {header}"
    if len(body) != len(records):
        return f"{len(body)} rows for {len(records)} records"
    for n, (row, rec) in enumerate(zip(body, records)):
        if len(row) != len(header):
            return f"row {n} has {len(row)} cells for {len(header)} keys"
        for key, cell in zip(header, row):
            if key not in rec or rec[key] is None:
                ok = cell == ""
            elif isinstance(rec[key], bool):
                ok = cell == ("true" if rec[key] else "false")
            elif isinstance(rec[key], int):
                # Exact: json gives Python ints of any size.
                ok = cell == str(rec[key])
            elif isinstance(rec[key], float):
                ok = float(cell) == rec[key]
            else:
                ok = cell == rec[key]
            if not ok:
                return f"row {n} key {key}: cell {cell!r}, record {rec.get(key)!r}"
    return None


if __name__ == "__main__":
    diff = main(sys.argv[1], sys.argv[2])
    print(diff or "ok")
    sys.exit(1 if diff else 0)
