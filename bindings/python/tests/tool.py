"""The command-line tool built beside the module (CTest names it in SONMARK_TOOL)."""

import json
import os
import subprocess
import unittest


def tool_path():
    path = os.environ.get("SONMARK_TOOL")
    if not path or not os.path.exists(path):
        raise unittest.SkipTest("SONMARK_TOOL does not name the built sonmark tool")
    return path


def _argument(value):
    # Paths go to the tool as they are (bytes too), numbers as text.
    return value if isinstance(value, (str, bytes, os.PathLike)) else str(value)


def run_tool(*args, statuses=(0, 3)):
    """Standard output of the tool; an exit status not in `statuses` fails
    (3: identify found no match)."""
    done = subprocess.run([tool_path(), *map(_argument, args)], capture_output=True, check=False)
    if done.returncode not in statuses:
        raise AssertionError(f"sonmark {' '.join(map(str, args))} failed: {done.stderr.decode()}")
    return done.stdout


def tool_json_lines(*args):
    """The records of a command run with --format json, one per line."""
    return [json.loads(line) for line in run_tool(*args, "--format", "json").splitlines()]


def tool_csv_records(*args):
    """(frame, hash) rows of `sonmark fingerprint --format csv ARGS`."""
    lines = run_tool("fingerprint", "--format", "csv", *args).decode().splitlines()
    assert lines[0] == "file,frame,time,hash", lines[0]
    rows = []
    for line in lines[1:]:
        frame, _, value = line.rsplit(",", 3)[1:]
        rows.append((int(frame), int(value)))
    return rows
