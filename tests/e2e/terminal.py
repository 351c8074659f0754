"""Runs a program on a real pseudo-terminal and reads back what a person would see on it.

The terminal is 160 columns wide with echo off, so the screen holds only what the program
wrote, rendered by pyte (Debian's python3-pyte), a VT100 emulator: carriage returns, redrawn
lines, wide characters and, under Wine, its console's own escape sequences all take effect.
"""
import fcntl
import os
import select
import struct
import subprocess
import sys
import termios
import time

try:
    import pyte
except ImportError:  # a Python of its own (pyenv, venv) does not see Debian's packages
    sys.path.append("/usr/lib/python3/dist-packages")
    import pyte

COLUMNS = 160
ROWS = 300


def start_on_terminal(argv, cwd, env):
    """Starts argv on a new pseudo-terminal; returns (process, the terminal's master end)."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO
    # Typed-ahead keys stay as typed: Wine's console reads the terminal raw and takes only a
    # carriage return for Enter, so the line discipline must not turn it into a line feed.
    attrs[0] &= ~termios.ICRNL
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=subprocess.DEVNULL, cwd=cwd, env=env,
                            start_new_session=True)
    os.close(slave)
    return proc, master


def run_on_terminal(argv, input_text, cwd, env, timeout=300):
    """Starts argv on a new pseudo-terminal, types input_text ahead, and returns (raw bytes, exit
    status) once the program has ended."""
    proc, master = start_on_terminal(argv, cwd, env)
    os.write(master, input_text.encode("utf-8"))
    out = bytearray()
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: every writer has closed the terminal
                    break
                if not chunk:
                    break
                out += chunk
            elif proc.poll() is not None and not _pending(master):
                break
        else:
            proc.kill()
            raise TimeoutError(f"{argv} still running after {timeout}s; output so far:\n{bytes(out)!r}")
        status = proc.wait(timeout=60)
    finally:
        os.close(master)
    return bytes(out), status


def _pending(fd):
    ready, _, _ = select.select([fd], [], [], 0.2)
    return bool(ready)


def screen_lines(raw):
    """The text on screen after `raw` was written to the terminal: its lines up to the last
    one that holds anything, trailing blanks removed."""
    screen = pyte.Screen(COLUMNS, ROWS)
    stream = pyte.ByteStream(screen)
    stream.feed(raw)
    lines = [line.rstrip() for line in screen.display]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def pipe_lines(text):
    """The lines a terminal shows for text written to it (the last line without its break)."""
    lines = text.split("\n")
    while lines and not lines[-1]:
        lines.pop()
    return [line.rstrip() for line in lines]
