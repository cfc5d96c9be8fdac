#!/usr/bin/env python3
"""The reference's failure table names the window's own texts: failuretexts.py REFERENCE_MD MAINWINDOW_CPP

Every tr() text of the failure functions in mainwindow.cpp (failureText, signatureFailureText,
the boxes that a failure brings up) must occur in a `...` span of the table under "what went
wrong", a %N standing for any text there; and every span of the table that starts like one of
the window's texts must be one of them."""
import re
import sys

readme_file, source_file = sys.argv[1:3]
readme = open(readme_file, encoding="utf-8").read()
source = open(source_file, encoding="utf-8").read()

table = re.search(r"^\| what went wrong \| the window's label \|\n((?:\|.*\n)+)", readme, re.M)
if not table:
    sys.exit("no failure table (| what went wrong | the window's label |) in " + readme_file)
spans = re.findall(r"`([^`]+)`", table.group(1))


def function_body(name):
    m = re.search(r"^\S[^\n]*\b" + name + r"\([^\n]*\n\{\n(.*?)^\}", source, re.M | re.S)
    if not m:
        sys.exit(f"no function {name} in {source_file}")
    return m.group(1)


texts = []
for name in ("signatureFailureText", "MainWindow::failureText"):
    texts += re.findall(r'tr\("((?:[^"\\]|\\.)*)"\)', function_body(name))
texts.append("Tarnwick Browser runing.")  # the title of the box for a file in use

problems = []
patterns = []
for text in texts:
    pattern = re.sub(r"%\d", lambda _: "\x00", text)
    pattern = re.escape(pattern).replace("\x00", ".+?")
    if text.endswith(": "):  # a text the code follows with the answer itself
        pattern += ".+"
    patterns.append(re.compile(pattern))
    if not any(re.search(pattern, span) for span in spans) and text not in table.group(1):
        problems.append(f"the window's text {text!r} is not in the table")
# A span that reads like one of the window's texts but is none of them.
starts = ("Update Error:", "Network Error:", "Error saving:", "Error opening save file:")
for span in spans:
    if span.startswith(starts) and not any(p.fullmatch(span) for p in patterns):
        problems.append(f"the table's {span!r} is not a text the window shows")

for p in problems:
    print(p)
print(f"{len(texts)} texts of the window, {len(spans)} in the table, {len(problems)} problems")
sys.exit(1 if problems else 0)
