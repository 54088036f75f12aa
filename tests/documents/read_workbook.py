#!/usr/bin/python3
"""Prints a workbook as JSON for the document writer tests.

read_workbook.py FILE        every sheet with its cells, values, looks, charts and
                             fitted column widths (openpyxl)
read_workbook.py FILE tail N the last N rows of the first sheet, read from the
                             sheet's XML directly (a million rows are too many
                             for openpyxl to read quickly)
"""
import json
import sys
import zipfile
import xml.etree.ElementTree as ET


def color(value):
    return value.rgb if value is not None and isinstance(value.rgb, str) else None


def reference(data):
    if data is None:
        return None
    ref = data.numRef or data.strRef
    return ref.f if ref is not None else None


def chart_of(chart):
    """A chart's kind (openpyxl's class, with a bar chart's direction) and its series' cell ranges."""
    kind = type(chart).__name__
    if kind == "BarChart":
        kind += ":" + chart.barDir
    series = []
    for s in chart.series:
        name = s.tx.strRef.f if s.tx is not None and s.tx.strRef is not None else (
            s.tx.v if s.tx is not None else None)
        series.append({"values": reference(s.val), "categories": reference(s.cat), "name": name})
    anchor = chart.anchor._from
    return {"kind": kind, "series": series, "row": anchor.row + 1, "column": anchor.col + 1}


def plain(value):
    return value.isoformat() if hasattr(value, "isoformat") else value


def all_sheets(path):
    import openpyxl
    book = openpyxl.load_workbook(path)
    sheets = []
    for sheet in book.worksheets:
        cells = []
        for row in sheet.iter_rows():
            for cell in row:
                if cell.value is None:
                    continue
                font = cell.font
                fill = cell.fill
                cells.append({
                    "row": cell.row, "column": cell.column, "value": plain(cell.value),
                    "type": type(cell.value).__name__,
                    "bold": bool(font.b), "italic": bool(font.i), "font": font.name,
                    "size": font.sz, "color": color(font.color),
                    "fill": color(fill.fgColor) if fill.fill_type == "solid" else None,
                })
        sheets.append({"name": sheet.title, "rightToLeft": bool(sheet.sheet_view.rightToLeft),
                       "cells": cells, "charts": [chart_of(c) for c in sheet._charts],
                       "widths": {key: dim.width for key, dim in sheet.column_dimensions.items()
                                  if dim.customWidth}})
    return {"sheets": sheets}


def tail(path, count):
    ns = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
    with zipfile.ZipFile(path) as archive:
        xml = archive.read("xl/worksheets/sheet1.xml")
    start = len(xml)
    for _ in range(count):
        start = xml.rfind(b"<row ", 0, start)
    rows = []
    for element in ET.fromstring(b"<r xmlns='" + ns[1:-1].encode() + b"'>" +
                                 xml[start:xml.rfind(b"</sheetData>")] + b"</r>"):
        cells = {}
        for cell in element:
            text = "".join(cell.itertext())
            cells[cell.get("r")] = text
        rows.append({"row": int(element.get("r")), "cells": cells})
    return {"rows": rows}


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[2] == "tail":
        print(json.dumps(tail(sys.argv[1], int(sys.argv[3]))))
    else:
        print(json.dumps(all_sheets(sys.argv[1])))
