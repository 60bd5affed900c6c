#!/usr/bin/env python3
"""Holds a loopback port that refuses connections, for tests that cannot bind
without listening themselves (Node's net module always listens).

    closed_port.py

Prints the port on a line of its own and keeps it bound, never listening,
until its standard input closes: connections to it are refused, and no other
socket can take the port meanwhile.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_upstream  # noqa: E402

held = fake_upstream.closed_port()
print(held.getsockname()[1], flush=True)
sys.stdin.buffer.read()
