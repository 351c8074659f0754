"""Which failed end-to-end cases of a Wine run may be run once more.

Wine itself now and then fails to start a process: the tool's tasklist call then fails inside
Wine with "tasklist: Internal error.", and the tool rightly reports that it cannot tell whether
the host application runs. Such a failure says nothing about the tool, so its case may be run
again. Any other failure is the tool's own (or the test's) and stands: an intermittent fault of
the .exe must fail the pass, not pass on a second try.

    python3 wine_failures.py LOG    prints the ids of the failed cases to run again, one a line;
                                    exits 1 (naming them on stderr) if any failure does not
                                    carry a known signature of Wine's, or if none was found
"""
import re
import sys

# What Wine's own failures leave in a case's report, and nothing the tool says of itself.
WINE_SIGNATURES = (
    "tasklist: Internal error.",
)

_HEADER = re.compile(r"^(FAIL|ERROR): \S+ \(([A-Za-z0-9_.]+)\)")
_RULE = re.compile(r"^(=|-){70}$")


def failures(log_text):
    """(id, report) of each failed case, in the order unittest printed them."""
    found = []
    current = None
    lines = log_text.splitlines()
    for i, line in enumerate(lines):
        header = _HEADER.match(line)
        if header and i > 0 and lines[i - 1].startswith("=" * 70):
            current = [header.group(2), [line]]
            found.append(current)
            continue
        if current is None:
            continue
        # A report ends at the next one's rule, or at the rule before "Ran N tests".
        if line.startswith("=" * 70) or (_RULE.match(line) and i + 1 < len(lines) and lines[i + 1].startswith("Ran ")):
            current = None
            continue
        current[1].append(line)
    return [(case, "\n".join(report)) for case, report in found]


def wine_only(report):
    return any(signature in report for signature in WINE_SIGNATURES)


def main(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        found = failures(f.read())
    if not found:
        print("no failed case found in the log", file=sys.stderr)
        return 1
    own = sorted({case for case, report in found if not wine_only(report)})
    if own:
        print("failed without a known signature of Wine's: " + " ".join(own), file=sys.stderr)
        return 1
    for case in sorted({case for case, _ in found}):
        print(case)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
