#!/usr/bin/env python3
"""The man page, the design notes and the signal table against the code: each
number a user is told (the turn wait, the trust in a waiter, the age of a
stale temporary, the lock budget) is the code's constant, stated once; the
design notes name the constants instead of restating them; and the signals
blocked or held in each phase are the same in the code, its header's table,
the man page and the design notes; the man pages' version is the project's."""

import os
import re
import unittest

import harness
from harness import constants

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")


def read(*path):
    with open(os.path.join(ROOT, *path)) as f:
        return f.read()


def plain(roff):
    """The running text of a man page: requests dropped, fonts undone, lines
    joined."""
    lines = []
    for line in roff.splitlines():
        if line.startswith((".TH", ".SH", ".PP", ".RS", ".RE", ".nf", ".fi", ".TP")):
            lines.append("\n" if line.startswith((".SH", ".PP", ".TP")) else "")
            if line.startswith(".SH"):
                lines.append(line[4:])
            continue
        if line.startswith((".B ", ".I ", ".BR ", ".IR ", ".IB ", ".RB ")):
            line = re.sub(r'"([^"]*)"', r"\1", line.split(" ", 1)[1]).replace(" ", "")
        lines.append(line.replace("\\-", "-"))
    return re.sub(r"[ \t]*\n(?!\n)[ \t]*", " ", "\n".join(lines))


def section(text, title):
    """One section of the man page's plain text, by its title."""
    match = re.search(r"\b%s\b(.*?)(?=\n\s*[A-Z][A-Z ]+\s|\Z)" % title, text, re.S)
    return match.group(1) if match else ""


SIGNAL_SETS = {
    # The code's name for each set it blocks, and how the man page's SIGNALS
    # entry and the header's table begin to describe it.
    "signals_blocked_throughout": "Blocked throughout",
    "signals_blocked_after_the_response": "Blocked once the response is out",
}

# How the man page's entry and the header's table begin to describe what is
# held while a temporary exists or a name is moved aside: every signal.
HELD = "Held back"


def code_signal_sets():
    header = read("src", "common", "signals.hpp")
    return {name: set(re.search(r"%s\[\] = \{([^}]*)\}" % name, header).group(1)
                      .replace(" ", "").split(","))
            for name in SIGNAL_SETS}


def man_page_signal_entries():
    """The man page's SIGNALS entries: {the first words of the text: (the
    signals its heading names, the heading)}."""
    roff = read("man", "session-register.8")
    signals = roff[roff.index(".SH SIGNALS"):]
    signals = signals[:signals.index("\n.SH ", 1)]
    entries = {}
    for entry in signals.split(".TP\n")[1:]:
        heading, _, text = entry.partition("\n")
        key = text.split(",")[0].split(":")[0].strip()
        names, headings = entries.get(key, (set(), ""))
        entries[key] = (names | set(re.findall(r"SIG[A-Z]+", heading)), headings + heading)
    return entries


def header_table():
    """The rows of the table atop signals.hpp: [the signals a row names, its
    first cell as written, its text]."""
    header = read("src", "common", "signals.hpp")
    rows = []
    continued = False  # The names of the row above end in a comma.
    for line in header.splitlines():
        if not line.startswith("//   "):
            continue
        rest = line[len("//   "):]
        if rest.startswith(("SIG", "Every signal")):
            names, _, text = re.split(r"(\s{2,})", rest, 1)
            if continued:
                rows[-1][0].update(re.findall(r"SIG[A-Z]+", names))
                rows[-1][2] += " " + text
            else:
                rows.append([set(re.findall(r"SIG[A-Z]+", names)), names, text])
            continued = names.endswith(",")
        elif rows:
            rows[-1][2] += " " + rest.strip()
    return rows


class Numbers(unittest.TestCase):

    # The constant, and how the man page tells a user its value.
    STATED = {
        "turn_wait_seconds": lambda v: "waits at most %d seconds for a running pass" % v,
        "fresh_wait_seconds": lambda v: "to run next for more than %d seconds" % v,
        "stale_temporary_seconds": lambda v: "more than %d minutes ago on the uptime clock"
                                             % (v // 60),
        "lock_wait_budget_ns": lambda v: "share one budget of %g second;" % (v / 1e9),
        "full_pass_interval_ns": lambda v: "listing began less than %s ago"
                                           % ("a second" if v == 10**9 else
                                              "%g seconds" % (v / 1e9)),
    }

    def test_the_man_page_states_each_number_once_as_the_code_has_it(self):
        values = constants()
        text = plain(read("man", "session-register.8"))
        for name, stated in self.STATED.items():
            with self.subTest(constant=name):
                self.assertIn(name, values)
                self.assertEqual(text.count(stated(values[name])), 1,
                                 "%r is not in the man page once" % stated(values[name]))

    def test_the_design_notes_name_the_constants_not_their_values(self):
        values = constants()
        design = " ".join(read("docs", "design.md").split())
        for name in self.STATED:
            with self.subTest(constant=name):
                self.assertIn("`%s`" % name, design)
        for restated in ("%d seconds" % values["turn_wait_seconds"],
                         "%d seconds" % values["fresh_wait_seconds"],
                         "ten minutes", "%d minutes" % (values["stale_temporary_seconds"] // 60),
                         "about a second", "tenth of a second"):
            self.assertNotIn(restated, design, "docs/design.md restates a value")

    def test_comments_name_the_constants_not_their_values(self):
        values = constants()
        for folder, _, files in os.walk(os.path.join(ROOT, "src")):
            for name in files:
                with open(os.path.join(folder, name)) as f:
                    comments = " ".join(" ".join(re.findall(r"//(.*)", f.read())).split())
                for restated in ("%d seconds" % values["turn_wait_seconds"],
                                 "%d seconds" % values["fresh_wait_seconds"],
                                 "ten minutes", "a tenth of a second", "about a second"):
                    self.assertNotIn(restated, comments, "a comment of %s restates a value" % name)


class Signals(unittest.TestCase):
    """The header of signals.hpp is the table; the man page tells an
    administrator what a request meets, as the code has it; design.md
    refers to the table."""

    def test_the_man_page_lists_the_signals_of_each_phase_as_the_code_has_them(self):
        entries = man_page_signal_entries()
        for name, sets in code_signal_sets().items():
            with self.subTest(phase=name):
                described = set().union(*[names for text, (names, _) in entries.items()
                                          if text.startswith(SIGNAL_SETS[name])])
                self.assertEqual(described, sets)
        held = [heading for text, (_, heading) in entries.items() if text.startswith(HELD)]
        self.assertEqual(held, ["Every signal but SIGKILL"])

    def test_the_headers_table_lists_them_so(self):
        rows = header_table()
        for name, sets in code_signal_sets().items():
            with self.subTest(phase=name):
                found = set().union(*[names for names, _, text in rows
                                      if text.startswith(SIGNAL_SETS[name])])
                self.assertEqual(found, sets)
        self.assertEqual([first for _, first, text in rows if text.startswith(HELD)],
                         ["Every signal"])

    def test_every_signal_is_held_where_the_table_says(self):
        # The held set is every signal the kernel lets a process block, as
        # the table says: the code fills the set, and blocks it around the
        # temporary and the move aside.
        code = read("src", "common", "signals.cpp")
        held = code[code.index("void hold_every_signal("):]
        held = held[:held.index("\n}\n")]
        self.assertIn("sigfillset(", held)
        for source, call in (("create.cpp", "replace_record"), ("sweep.cpp", "renameat")):
            text = read("src", "session", source)
            hold = text.index("hold_every_signal(")
            self.assertLess(hold, text.index(call, hold))
            self.assertLess(text.index(call, hold), text.index("release_held_signals(", hold))

    def test_the_design_notes_refer_to_the_table(self):
        design = read("docs", "design.md")
        signals = design[design.index("## Signals"):]
        signals = signals[:signals.index("\n## ", 1)]
        self.assertIn("`src/common/signals.hpp`", signals)


class Version(unittest.TestCase):

    def test_the_man_pages_carry_the_projects_version(self):
        # The title line of each man page names the version, so that a page
        # read from the tree says which release it describes; CMakeLists.txt
        # sets it.
        version = re.search(r"^project\(session-register VERSION ([0-9.]+)",
                            read("CMakeLists.txt"), re.M).group(1)
        for page in ("session-register.8", "session-register-list.1"):
            with self.subTest(page=page):
                title = read("man", page).splitlines()[0]
                self.assertRegex(title, r'^\.TH \S+ [18] \S+ "session-register %s" '
                                 % re.escape(version))


if __name__ == "__main__":
    harness.run_tests()
