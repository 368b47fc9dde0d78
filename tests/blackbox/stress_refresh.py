#!/usr/bin/env python3
"""Concurrent refreshes of expired records, against concurrent sweeps.

Writer processes each own a few sessions.  Over and over, a writer plants its
record already expired and at once refreshes it through the program, then
checks that the refreshed record is there: a refresh that answered OK and is
gone was lost to a sweep that judged the expired one.  Meanwhile sweeper
processes run requests that only sweep, and a reader process reads every
record it finds and counts the ones that are not whole.  At the end no
temporary may be left.  Lost records, torn reads and temporaries must all be
0.
"""

import multiprocessing
import os
import unittest

import harness
from harness import OK, RECORD, expired, plant

WRITERS = 6
SESSIONS_PER_WRITER = 4
CYCLES_PER_WRITER = 400
SWEEPERS = 4


def writer(number, directory, program, results):
    harness.PROGRAM[:] = program
    lost = failed = 0
    for cycle in range(CYCLES_PER_WRITER):
        name = "w%ds%d" % (number, cycle % SESSIONS_PER_WRITER)
        plant(directory, name, expired("planted"), temporary_name=".plant-" + name)
        query = "sessionid=%s&url=/c%d&validtime=3600" % (name, cycle)
        if harness.run(query, directory + "/") != (OK, 0):
            failed += 1
            continue
        try:
            with open(os.path.join(directory, name), "rb") as f:
                if not f.read().startswith(b"URL='/c%d'\n" % cycle):
                    lost += 1
        except FileNotFoundError:
            lost += 1
    results.put((lost, failed))


def sweeper(directory, program, stop):
    harness.PROGRAM[:] = program
    while not stop.is_set():
        harness.run(None, directory + "/")


def reader(directory, stop, results):
    reads = torn = 0
    while not stop.is_set():
        for name in os.listdir(directory):
            if name.startswith("."):
                continue
            try:
                with open(os.path.join(directory, name), "rb") as f:
                    content = f.read()
            except FileNotFoundError:
                continue  # Swept since the listing.
            reads += 1
            if not RECORD.match(content):
                torn += 1
    results.put((reads, torn))


class ConcurrentRefresh(harness.SessionDirTest):

    def test_refreshes_are_never_lost_or_torn(self):
        context = multiprocessing.get_context("fork")
        stop = context.Event()
        writer_results = context.Queue()
        reader_results = context.Queue()
        program = list(harness.PROGRAM)
        sweepers = [context.Process(target=sweeper, args=(self.dir, program, stop))
                    for _ in range(SWEEPERS)]
        reading = context.Process(target=reader, args=(self.dir, stop, reader_results))
        writers = [context.Process(target=writer, args=(n, self.dir, program, writer_results))
                   for n in range(WRITERS)]
        for process in sweepers + [reading] + writers:
            process.start()
        try:
            outcomes = [writer_results.get(timeout=600) for _ in writers]
        finally:
            stop.set()
            for process in writers + sweepers + [reading]:
                process.join(timeout=60)
        reads, torn = reader_results.get(timeout=10)
        lost = sum(outcome[0] for outcome in outcomes)
        failed = sum(outcome[1] for outcome in outcomes)
        temporaries = [name for name in self.names() if name.startswith(".")]
        print("\n%d refreshes of expired records, %d reads: %d lost, %d torn, "
              "%d temporaries left, %d failed"
              % (WRITERS * CYCLES_PER_WRITER, reads, lost, torn, len(temporaries), failed))
        self.assertEqual((lost, torn, len(temporaries), failed), (0, 0, 0, 0))
        self.assert_at_rest()


if __name__ == "__main__":
    harness.main()
