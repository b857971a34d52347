#!/usr/bin/env python3
"""Prints the verdict table (src/verdict/verdict_table.cpp) as the README's
markdown table and as the man page's tbl block, to paste after a change:

    python3 tools/verdict_table_doc.py markdown
    python3 tools/verdict_table_doc.py man
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def rows():
    src = open(os.path.join(HERE, "..", "src", "verdict", "verdict_table.cpp")).read()
    consts = dict(re.findall(r'constexpr std::string_view (k\w+) =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);', src))
    consts = {k: "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', v)) for k, v in consts.items()}
    body = src[src.index("kTable[] = {"):src.index("// clang-format on")]
    field = r'\s*(k\w+|(?:"(?:[^"\\]|\\.)*"\s*)+)'
    pat = r'\{"([^"]+)", W::(\w+), K::(\w+),' + ",".join([field] * 5) + r'\}'
    for m in re.finditer(pat, body):
        rid, weight, kind = m.group(1), m.group(2), m.group(3)
        vals = []
        for g in m.groups()[3:]:
            g = g.strip()
            vals.append(consts[g] if g in consts else "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', g)))
        cat, grp, kw, wth, why = vals
        weight = {"None": "none", "Unread": "incomplete"}.get(weight, weight.lower())
        yield rid, weight, kind.lower(), cat, grp, kw, wth, why


def markdown():
    print("| rule | weight | fact | category | group | keyword | needs | why |")
    print("|---|---|---|---|---|---|---|---|")
    code = lambda x: "`" + x.replace("|", "\\|") + "`" if x else "any"
    for rid, w, k, cat, grp, kw, wth, why in rows():
        print(f"| `{rid}` | {w} | {k} | {code(cat)} | {code(grp)} | {code(kw)} | {wth or '-'} | {why} |")


def man():
    esc = lambda t: t.replace("\\", "\\e").replace("-", "\\-")
    print(".TS\nbox tab(@);\nl l l lw(26n) lx.\nrule@weight@fact@matches@why")
    for rid, w, k, cat, grp, kw, wth, why in rows():
        # Alternatives spaced out, so that a long list can break.
        kw = kw.replace("|", " | ")
        m = [n + " " + v for n, v in (("category", cat), ("group", grp), ("keyword", kw), ("needs", wth)) if v]
        print("@".join([esc(rid), w, k, "T{\n" + esc(", ".join(m) or "any") + "\nT}", "T{\n" + esc(why) + "\nT}"]))
    print(".TE")


{"markdown": markdown, "man": man}[sys.argv[1]]()
