#!/usr/bin/env python3
"""Concurrent refreshes of expired records, against concurrent sweeps.

Each round plants every record already expired, then several writers refresh
them while other processes sweep and a reader reads every record it finds.
A refresh that answered OK must leave its record in place; a reader must
never see an empty or partial record; no temporary may be left.  All three
counts must be 0.
"""

import os
import threading
import time
import unittest

import harness
from harness import OK, RECORD, expired, plant, run

SESSIONS = 48
WRITERS = 4
SWEEPERS = 6
ROUNDS = 30


class ConcurrentRefresh(harness.SessionDirTest):

    def test_refreshes_are_never_lost_or_torn(self):
        lost = torn = failed = reads = 0
        stop_reading = threading.Event()

        def reader():
            nonlocal torn, reads
            while not stop_reading.is_set():
                for name in os.listdir(self.dir):
                    if name.startswith("."):
                        continue
                    try:
                        content = self.read(name)
                    except FileNotFoundError:
                        continue  # Swept since the listing.
                    reads += 1
                    if not RECORD.match(content):
                        torn += 1

        reading = threading.Thread(target=reader)
        reading.start()
        try:
            for round_number in range(ROUNDS):
                for i in range(SESSIONS):
                    plant(self.dir, "s%d" % i, expired("planted"))
                writers_done = threading.Event()
                outcomes = []

                def writer(first):
                    for i in range(first, SESSIONS, WRITERS):
                        query = "sessionid=s%d&url=/r%d&validtime=3600" % (i, round_number)
                        outcomes.append(self.run_request(query))

                def sweeper():
                    while not writers_done.is_set():
                        self.run_request(None)

                sweepers = [threading.Thread(target=sweeper) for _ in range(SWEEPERS)]
                writers = [threading.Thread(target=writer, args=(w,)) for w in range(WRITERS)]
                for thread in sweepers + writers:
                    thread.start()
                for thread in writers:
                    thread.join()
                writers_done.set()
                for thread in sweepers:
                    thread.join()

                failed += sum(1 for outcome in outcomes if outcome != (OK, 0))
                expected = ("URL='/r%d'\n" % round_number).encode()
                for i in range(SESSIONS):
                    try:
                        if not self.read("s%d" % i).startswith(expected):
                            lost += 1
                    except FileNotFoundError:
                        lost += 1
        finally:
            stop_reading.set()
            reading.join()

        temporaries = [name for name in os.listdir(self.dir) if name.startswith(".")]
        print("\n%d refreshes in %d rounds, %d reads: %d lost, %d torn, %d temporaries left, "
              "%d failed" % (ROUNDS * SESSIONS, ROUNDS, reads, lost, torn, len(temporaries),
                             failed))
        self.assertEqual((lost, torn, len(temporaries), failed), (0, 0, 0, 0))


if __name__ == "__main__":
    harness.main()
