#!/usr/bin/python3
"""Writes a man page from one section of a Markdown file.

Usage: markdown_to_man.py SOURCE.md "SECTION HEADING" NAME SECTION VERSION OUT
       markdown_to_man.py --markdown SOURCE.md "SECTION HEADING" TITLE OUT

The "## SECTION HEADING" section of SOURCE.md becomes the page: its
"### ..." subsections become .SH sections. Understood Markdown: paragraphs,
"- " lists, indented code blocks, pipe tables (a tagged paragraph per row),
`code` and **bold**. Anything else passes through as text. With --markdown
the same part of the section is written as Markdown under the heading TITLE
(the operators' README of the installed package).
"""
import re
import sys


def escape(text):
    text = text.replace("\\", "\\e")
    text = re.sub(r"^([.'])", r"\\&\1", text)
    return text.replace("-", "\\-")


def inline(text):
    text = escape(text)
    text = re.sub(r"\*\*(.+?)\*\*", r"\\fB\1\\fR", text)
    text = re.sub(r"`([^`]+)`", r"\\fB\1\\fR", text)
    return text


def section_lines(lines, heading):
    out, inside = [], False
    for line in lines:
        if line.startswith("## "):
            if inside:
                break
            inside = line[3:].strip() == heading
            continue
        if inside:
            out.append(line.rstrip("\n"))
    # What precedes the first subsection speaks about the document itself.
    first = next((i for i, line in enumerate(out) if line.startswith("### ")), None)
    if first is None:
        sys.exit("markdown_to_man: no section '## %s' with subsections" % heading)
    return out[first:]


def table(rows):
    # A tagged paragraph per row, not a tbl table: a narrow column would
    # break long paths, and a broken path cannot be copied from the page.
    cells = [[c.strip() for c in r.strip().strip("|").split("|")] for r in rows]
    cells = [c for c in cells if not all(re.fullmatch(r":?-+:?", x) for x in c)]
    header, out = cells[0], []
    for row in cells[1:]:
        row = (row + [""] * len(header))[:len(header)]
        rest = [inline(c) for c in row[1:] if c not in ("", "-")]
        out += [".TP", inline(row[0]) if "`" in row[0] else "\\fB%s\\fR" % inline(row[0]), " \\(em ".join(rest)]
    return out


def convert(body):
    out, i = [], 0
    while i < len(body):
        line = body[i]
        if not line.strip():
            i += 1
            continue
        if line.startswith("### "):
            out.append(".SH " + escape(line[4:].strip().upper()))
            i += 1
        elif line.startswith("    "):
            out += [".PP", ".nf", ".RS 4"]
            while i < len(body) and (body[i].startswith("    ") or not body[i].strip()):
                out.append(escape(body[i][4:]) if body[i].strip() else "")
                i += 1
            while out[-1] == "":
                out.pop()
            out += [".RE", ".fi"]
        elif line.startswith("|"):
            rows = []
            while i < len(body) and body[i].startswith("|"):
                rows.append(body[i])
                i += 1
            out += table(rows)
        elif line.startswith("- "):
            while i < len(body) and body[i].startswith("- "):
                item = [body[i][2:].strip()]
                i += 1
                while i < len(body) and body[i].startswith("  ") and not body[i].startswith("    "):
                    item.append(body[i].strip())
                    i += 1
                out += [".IP \\(bu 2", inline(" ".join(item))]
        else:
            para = []
            while i < len(body) and body[i].strip() and not body[i].startswith(("### ", "    ", "|", "- ")):
                para.append(body[i].strip())
                i += 1
            out += [".PP", inline(" ".join(para))]
    return out


def main():
    if sys.argv[1] == "--markdown":
        source, heading, title, target = sys.argv[2:6]
        with open(source, encoding="utf-8") as f:
            body = [line[1:] if line.startswith("### ") else line for line in section_lines(f.readlines(), heading)]
        with open(target, "w", encoding="utf-8") as f:
            f.write("# %s\n\n%s\n" % (title, "\n".join(body).strip()))
        return
    source, heading, name, section, version, target = sys.argv[1:7]
    with open(source, encoding="utf-8") as f:
        body = section_lines(f.readlines(), heading)
    page = ['.TH "%s" "%s" "" "%s" "TovakAgent Updater"' % (name.upper(), section, escape(version))]
    page.append(".ad l")  # ragged right: long paths do not stretch the lines
    page.append(".nh")  # no hyphenation: paths and names copy as written
    page += convert(body)
    with open(target, "w", encoding="utf-8") as f:
        f.write("\n".join(page) + "\n")


if __name__ == "__main__":
    main()
