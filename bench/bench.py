#!/usr/bin/env python3
"""The benchmark behind bench/run: every figure is measured side by side with
its reference in the same run, A and B alternated over several rounds, and
reported as the median ratio with its spread (lowest to highest round).

  bench.py WORK_DIR PROGRAM FIXED_PROGRAM GLIBC_PROGRAM [TARGET=BINARY ...]
           [previous=BINARY]

PROGRAM is the shipped program (musl, static-pie), FIXED_PROGRAM the same
sources linked at fixed addresses (not position-independent), GLIBC_PROGRAM
the same sources linked statically against glibc, and each TARGET=BINARY a
cross build whose stripped size is tabled (aarch64, armhf, mipsel, mips);
previous=BINARY is the previous release, measured beside the program on two
processors, as are the levers: without-sweep=BINARY, the program built
without its sweep (the bound of any way of sweeping, which the program is
measured against), and nice=BINARY and idle=BINARY, the program without the
bound that skips passes, with its sweep's priority lowered or in the idle
scheduling class (bench/levers/).
"""

import contextlib
import http.client
import os
import pwd
import platform
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
DEPLOY = os.path.join(HERE, "..", "deploy")
RECORD = (b"URL='/status/page'\nCREATED=0\nVALIDTIME=9223372036854775807\n"
          b"VALIDTO=9223372036854775807\nDURATION=0\nREFRESH=30\nPARAMETERS='0'\n")
QUERY = "sessionid=abc123&url=%2Fstatus%2Fpage&validtime=600&refresh=30"

# The environment a web server gives a CGI program, as lighttpd sets it.
CGI_ENV = {
    "GATEWAY_INTERFACE": "CGI/1.1", "SERVER_SOFTWARE": "lighttpd/1.4.69",
    "SERVER_NAME": "127.0.0.1", "SERVER_ADDR": "127.0.0.1", "SERVER_PORT": "8080",
    "SERVER_PROTOCOL": "HTTP/1.1", "REQUEST_METHOD": "GET", "REDIRECT_STATUS": "200",
    "REQUEST_URI": "/cgi-bin/session-register?" + QUERY, "SCRIPT_NAME":
    "/cgi-bin/session-register", "SCRIPT_FILENAME": "/srv/www/cgi-bin/session-register",
    "DOCUMENT_ROOT": "/srv/www/htdocs", "REMOTE_ADDR": "127.0.0.1", "REMOTE_PORT": "50000",
    "HTTP_HOST": "127.0.0.1:8080", "HTTP_USER_AGENT": "curl/7.88.1", "HTTP_ACCEPT": "*/*",
    "PATH": "/usr/bin:/bin",
}


NOTES = """How the figures are taken:

- Wall time: `bench/driver.c` spawns each side in turn, ABBA within a
  round, on one processor, standard output on /dev/null; the ratio of the
  medians of the rounds is shown with its lowest and highest round.
- Instructions: `valgrind --tool=callgrind`, user space only, with the
  environment lighttpd gives a CGI program.
- References: `bench/floor_response.c` only writes the response;
  `bench/floor_rename.c` makes a temporary with O_EXCL, writes a fixed
  record to it in one write, renames it over the record and writes the
  response (no checks, no clock, no lock, no sweep);
  `bench/straight_request.c` does a request's work the straightforward way
  (stdio, snprintf, a temporary renamed into place, an opendir/readdir
  sweep); `bench/floor_sweep.c` is the openat/read/close loop.  Each is
  built statically with glibc and, where musl-gcc is installed, with musl.
- Verdict: "met" where the value shown meets the target, "not met" where
  it does not, "no target" where the figure has none.  A ratio's value is
  its median over the rounds, so the verdict says nothing of the spread,
  which the brackets show.
- lighttpd: one server for each session directory, each with the
  deployment's own `deploy/lighttpd.conf` filled in as the integration
  tests fill it, all running one copy of the program.
- Throughput: `wrk` through lighttpd for 3 s a side, the empty directory
  and the one with N live records alternating over 3 rounds; the most
  copies of the program alive at once are sampled from /proc meanwhile.
- Peak resident memory: the VmHWM of the new image, read from /proc when
  the traced process exits (what wait4() reports also counts the spawning
  process).  Both binaries are read whole into the page cache first: on a
  page fault the kernel maps the neighbouring pages that are cached, so a
  partly cached binary shows less (the same floor program measures from
  about 400 KB to 700 KB by cache state alone).
- Static-pie cost: the shipped program against the same sources
  configured with `-DSESSION_REGISTER_PIE=OFF` (compiled `-fno-PIE`, linked
  static at fixed addresses), wall time side by side as above, user-space
  instructions and stripped size.
- Sweep: a request without a query string (answered at once, then the
  sweep) against the C loop's whole process, over the same live records.
  Here and in the rows of a request at 8 records, every request passes
  over the directory (its lock file holds no content of the program's, so
  that no bound lets a request skip its pass), so that these rows measure a
  pass, and a request's whole work beside programs that always sweep; the
  two-processor table and the lighttpd rows measure the program as it runs.
- lighttpd latency: the client's time for a request, the session directory
  empty or holding 10,000 live records, alternating by round; requests are
  spaced twice as far apart as a sweep of the 10,000 takes (measured first,
  at least 40 ms), so that each sweep ends before the next request.
- Two processors: lighttpd, and with it every CGI program it starts, pinned
  with taskset to the first two processors the benchmark may use, as on a
  small device where requests and sweeps share two cores; wrk on the
  others where the machine has them (the line above the table says where
  each ran, and where the records were).  Three servers, one for each side,
  each with a session directory of its own holding the same live records,
  so that the references meet as full a directory as the program: the
  response-only CGI never touches it, the write-and-rename CGI replaces its
  record in it.  Each round runs wrk for every side in turn and then again
  in the reverse order, so that a drift of the machine's speed within the
  round (a run of this machine's empty floor loses a quarter of its speed
  over half a minute, and regains it) falls on every side alike; the first
  side changes every round.  The next run starts once no copy of the last
  side's CGI is left running, so that a sweep that outlives the last
  response falls in its own side's time.  A round's ratio is the program's
  mean requests per second over the reference's in that round.  The
  targets: at least 0.86x the response-only CGI in an empty directory, and
  at 100, 1,000 and 10,000 records no lower than the program measured in
  this setting before its sweeps' turns moved onto one lock file that
  stays (0.78x, 0.67x, 0.70x); at least 0.95x the program built without its
  sweep at 100, 1,000 and 10,000 records, and no lower than the previous
  release (as it landed, built from the commit that its name leads to) in
  an empty directory.
- Levers: the committed sources with the changes of `bench/levers/`
  applied (each patch says what it measures), built as the program is: the
  program without its sweep, and the program without the sweep's bound
  with the sweep at nice 19 or in the SCHED_IDLE class, all sides of the
  same two-processor run.
- System calls: `strace -f` of one request with the table's query, every
  call after `execve` up to and with `exit_group`, in a session directory
  that is empty but for what an earlier request left at rest there: the
  same request runs once first, its record is removed (names that begin
  with '.' are never records, and stay), then the request is traced.  The
  list is whatever the program calls; the references' counts, taken the
  same way, stand beside it.  Run as the web server's user (nobody) in a
  directory of its own where the benchmark runs as root, standard input
  and output on /dev/null; once at once after the first request (so that
  the sweep's bound lets it skip its pass), once a second later (its pass
  runs), and once run by hand as root.
- Calls saved on the common path, each by a choice a reader meets in the
  code: the process leaves the directory and the lock file to the kernel
  to close as it exits (`leave_open_at_exit()`: two `close` calls); the
  user ID comes from the auxiliary vector (`effective_user()`, AT_EUID: a
  `geteuid` per request, since the lock file's rule asks for it); the
  temporary's random part comes from the randomness the kernel hands every
  program (AT_RANDOM: a `getrandom` per writer)."""


# The program's lock file in a session directory.
LOCK_FILE = ".session-register.lock"


def every_pass_runs(program, directory):
    """Makes every request of PROGRAM in DIRECTORY pass over it, as before a
    request could skip its pass: the lock file is made, and emptied, so that
    its content is not the program's own (the program uses it for its locks,
    and neither reads a bound from it nor writes one into it).  The figures
    of a pass, and of a request's whole work beside programs that always
    sweep, measure that; the two-processor table measures the skips."""
    subprocess.run([program], env=dict(CGI_ENV, SESSION_DIR=directory + "/"),
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=False)
    os.truncate(os.path.join(directory, LOCK_FILE), 0)


def plant_live(directory, count, prefix="r"):
    for i in range(count):
        fd = os.open(os.path.join(directory, "%s%d" % (prefix, i)),
                     os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, RECORD)
        os.close(fd)


def fresh_dir(parent, name):
    path = os.path.join(parent, name)
    shutil.rmtree(path, ignore_errors=True)
    os.mkdir(path)
    return path


def side_by_side(driver, rounds, runs, a, b, env):
    """Alternates A and B; yields per round (A seconds a run, B seconds a run)."""
    out = subprocess.run([driver, str(rounds), str(runs)] + a + ["--"] + b, env=env,
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return [tuple(float(x) for x in line.split()[1:]) for line in out.splitlines()]


def summary(ratios):
    return "%.3fx (%.3f–%.3f)" % (statistics.median(ratios), min(ratios), max(ratios))


def shown_ratio(ratios):
    """The median of the ratios as summary() shows it, for the verdict."""
    return round(statistics.median(ratios), 3)


class Target:
    """A figure's target: at most or at least a bound, in the figure's unit.
    The verdict compares the value as the table shows it, so that a reader
    who compares the two columns comes to the same verdict."""

    def __init__(self, sign, bound, unit="", shown=None):
        self.sign, self.bound, self.unit = sign, bound, unit
        if shown is None:
            shown = "{:,}".format(bound) if isinstance(bound, int) else "%g" % bound
        self.shown = shown

    def __str__(self):
        return "%s %s%s" % (self.sign, self.shown, self.unit)

    def verdict(self, value):
        if value is None:
            return "not measured"
        return "met" if (value <= self.bound if self.sign == "≤" else value >= self.bound) \
            else "not met"


def at_most(bound, unit="", shown=None):
    return Target("≤", bound, unit, shown)


def at_least(bound, unit="", shown=None):
    return Target("≥", bound, unit, shown)


class Row:
    """A row of a table: the figure, its value as shown, what it was measured
    side by side with, and its target (None where it has none) with the
    value the target is checked against."""

    def __init__(self, figure, measured, side="", target=None, value=None):
        self.figure, self.measured, self.side = figure, measured, side
        self.target, self.value = target, value

    def cells(self):
        if self.target is None:
            return (self.figure, self.measured, self.side, "", "no target")
        return (self.figure, self.measured, self.side, str(self.target),
                self.target.verdict(self.value))


def instructions(command, env):
    """User-space instructions of one run, as callgrind counts them."""
    with tempfile.NamedTemporaryFile() as out:
        done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.name]
                              + command, env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    for line in done.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1].strip().replace(",", ""))
    raise RuntimeError("callgrind gave no count: " + done.stderr[-500:])


def peak(driver, command, env, runs=21):
    """The median peak resident memory of one run, in KB."""
    out = subprocess.run([driver, "--peak", str(runs)] + command, env=env, check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return statistics.median(int(line) for line in out.split())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fill(template, **values):
    """The text of a file in deploy/ with its @NAME@ placeholders filled in;
    a placeholder without a value is a KeyError."""
    with open(os.path.join(DEPLOY, template)) as f:
        return re.sub(r"@([A-Z_]+)@", lambda name: str(values[name.group(1)]), f.read())


def give_to_cgi_user(path):
    """Started as root, deploy/lighttpd.conf runs lighttpd and its CGI
    programs as www-data: the folder lighttpd writes its log in and the
    session directory, with every record in it, are then that user's, as on
    a device (the folder of its configuration stays root's)."""
    if os.geteuid() != 0:
        return
    user = pwd.getpwnam("www-data")
    os.chown(path, user.pw_uid, user.pw_gid)
    for name in os.listdir(path):
        os.chown(os.path.join(path, name), user.pw_uid, user.pw_gid, follow_symlinks=False)


def start_lighttpd(work, name, cgi_dir, directory, pin=()):
    """Starts lighttpd on a free loopback port with the deployment's own
    configuration, deploy/lighttpd.conf, filled in as the integration tests
    fill it: the program in CGI_DIR, its records in DIRECTORY; PIN is a
    command to start it under (taskset), which its CGI programs inherit.
    Yields (server process, URL of the program)."""
    root = fresh_dir(work, name)
    os.mkdir(os.path.join(root, "htdocs"))
    state = fresh_dir(work, name + "-state")
    give_to_cgi_user(state)
    give_to_cgi_user(directory)
    port = free_port()
    config = os.path.join(root, "lighttpd.conf")
    with open(config, "w") as f:
        f.write(fill("lighttpd.conf", PORT=port, ROOT=root, STATE=state, CGI_DIR=cgi_dir,
                     SESSION_DIR=directory + "/"))
    server = subprocess.Popen(list(pin) + ["lighttpd", "-D", "-f", config],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(port)
    except BaseException:
        server.terminate()
        server.wait()
        raise
    return server, "http://127.0.0.1:%d/cgi-bin/session-register" % port


def serve(work, program, dirs):
    """One lighttpd for each NAME => session directory of `dirs`, all
    running one copy of the program.  Yields ({NAME: (server, URL)}, the
    path of the copy)."""
    cgi_dir = fresh_dir(work, "cgi-bin")
    served = os.path.join(cgi_dir, "session-register")
    shutil.copy(program, served)
    servers = {}
    try:
        for name, directory in dirs.items():
            servers[name] = start_lighttpd(work, "lighttpd-" + name, cgi_dir, directory)
    except BaseException:
        stop_servers(servers)
        raise
    return servers, served


def stop_servers(servers):
    for server, _ in servers.values():
        server.terminate()
        server.wait()


def lighttpd_latency(work, program, rounds=9, per_round=20):
    """Client latency through lighttpd, empty directory against 10,000 live
    records, alternating between the two by round.  Requests are spaced
    twice as far apart as a sweep of those records takes, measured first, so
    that each sweep ends before the next request, as on a quiet device."""
    empty = fresh_dir(work, "empty")
    full = fresh_dir(work, "full")
    plant_live(full, 10000)
    started = time.perf_counter()
    subprocess.run([program], env=dict(CGI_ENV, SESSION_DIR=full + "/"),
                   stdout=subprocess.DEVNULL, check=False)
    pause = max(0.04, 2 * (time.perf_counter() - started))
    servers, _ = serve(work, program, {"empty": empty, "full": full})
    try:
        def one(name):
            url = urllib.parse.urlsplit(servers[name][1])
            connection = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
            started = time.perf_counter()
            connection.request("GET", "%s?%s" % (url.path, QUERY))
            body = connection.getresponse().read()
            elapsed = time.perf_counter() - started
            connection.close()
            if body != b"OK\r\n":
                raise RuntimeError("unexpected response %r" % body)
            time.sleep(pause)
            return elapsed

        for name in ("empty", "full"):  # Warm up both.
            one(name)
        ratios, empties, fulls = [], [], []
        for r in range(rounds):
            order = ("empty", "full") if r % 2 == 0 else ("full", "empty")
            times = {}
            for name in order:
                times[name] = statistics.median(one(name) for _ in range(per_round))
            empties.append(times["empty"])
            fulls.append(times["full"])
            ratios.append(times["full"] / times["empty"])
        return statistics.median(empties), statistics.median(fulls), ratios
    finally:
        stop_servers(servers)


def stripped_size(binary, strip):
    if not binary or not os.path.exists(binary) or shutil.which(strip) is None:
        return None
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run([strip, "-o", out.name, binary], check=True)
        return os.path.getsize(out.name)


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d cores, Linux %s" % (model, os.cpu_count(), platform.release())



STRIP = {"x86_64": "strip", "aarch64": "aarch64-linux-gnu-strip",
         "armhf": "arm-linux-gnueabihf-strip", "mipsel": "mipsel-linux-gnu-strip",
         "mips": "mips-linux-gnu-strip"}
SIZE_TARGETS = {"x86_64": 48 * 1024, "aarch64": 80 * 1024}


def build_references(work):
    """The driver and the C references, each linked statically, the floors
    and the straightforward program both with glibc and with musl."""
    tools = {}
    compilers = {"glibc": ["gcc"]}
    if shutil.which("musl-gcc"):
        compilers["musl"] = ["musl-gcc"]
    for libc, cc in compilers.items():
        for name in ("floor_response", "floor_rename", "floor_sweep", "straight_request"):
            out = os.path.join(work, "%s.%s" % (name, libc))
            subprocess.run(cc + ["-O2", "-static", "-o", out, os.path.join(HERE, name + ".c")],
                           check=True)
            tools[name + "." + libc] = out
    tools["driver"] = os.path.join(work, "driver")
    subprocess.run(["gcc", "-O2", "-static", "-o", tools["driver"],
                    os.path.join(HERE, "driver.c")], check=True)
    return tools


def copies_alive(programs):
    """How many processes run one of the binaries at the paths `programs`."""
    alive = 0
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                alive += os.readlink("/proc/%s/exe" % pid) in programs
            except OSError:
                pass
    return alive


def count_programs(program, stop, counts):
    """Samples how many copies of `program` are alive until `stop` is set."""
    program = os.path.realpath(program)
    most = 0
    while not stop.is_set():
        most = max(most, copies_alive((program,)))
        time.sleep(0.002)
    counts.append(most)


def wrk_rate(url, connections, seconds, threads=None, pin=()):
    """Requests per second that wrk gets from URL with this many connections,
    started under PIN (taskset) where one is given; every request must
    succeed."""
    threads = threads or min(connections, 4)
    out = subprocess.run(list(pin) + ["wrk", "-t", str(threads), "-c", str(connections),
                                      "-d", "%ds" % seconds, url], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError("wrk saw failed requests:\n" + out)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def lighttpd_throughput(work, program, sizes=(0, 1000, 10000, 100000), clients=(1, 8),
                        rounds=3, seconds=3):
    """Requests per second through lighttpd and wrk, by the number of live
    records, as ratios to the empty directory measured alternately with each
    size.  Also the most copies of the program seen alive at once."""
    dirs = {}
    for count in sizes:
        dirs["n%d" % count] = fresh_dir(work, "live%d" % count)
        plant_live(dirs["n%d" % count], count)
    servers, served = serve(work, program, dirs)
    try:
        def rate(count, connections):
            return wrk_rate("%s?%s" % (servers["n%d" % count][1], QUERY), connections, seconds)

        results = {}
        stop = threading.Event()
        counts = []
        sampler = threading.Thread(target=count_programs,
                                   args=(served, stop, counts))
        sampler.start()
        try:
            for connections in clients:
                rate(0, connections)  # Warm up.
                for count in sizes:
                    if count == 0:
                        continue
                    ratios, empties, fulls = [], [], []
                    for r in range(rounds):
                        order = (0, count) if r % 2 == 0 else (count, 0)
                        got = {c: rate(c, connections) for c in order}
                        empties.append(got[0])
                        fulls.append(got[count])
                        ratios.append(got[count] / got[0])
                    results[(connections, count)] = (statistics.median(empties),
                                                     statistics.median(fulls), ratios)
        finally:
            stop.set()
            sampler.join()
        return results, counts[0]
    finally:
        stop_servers(servers)


def plot(work, name, settings, data, titles):
    """Draws columns 2, 3, ... of `data` against column 1 into NAME.png."""
    png = os.path.join(work, name + ".png")
    series = ", ".join("'%s' using 1:%d with linespoints title '%s'" % (data, i + 2, title)
                       for i, title in enumerate(titles))
    subprocess.run(["gnuplot", "-e",
                    "set terminal png size 800,500; set output '%s'; set grid;"
                    "set xlabel 'live records in the session directory'; %s; plot %s"
                    % (png, settings, series)], check=True)
    return png


def wait_for(port):
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def timed_row(figure, request, target=None):
    """A row of wall times measured side by side: (A seconds, B seconds) a round."""
    ratios = [a / b for a, b in request]
    return Row(figure, summary(ratios),
               "%.0f µs vs. %.0f µs" % (statistics.median(r[0] for r in request) * 1e6,
                                        statistics.median(r[1] for r in request) * 1e6),
               target, shown_ratio(ratios))


def request_rows(driver, tools, libcs, program, glibc_program, env):
    """1. A request at 8 records, against the C references doing the same
    work and against the process floors; its instructions and memory."""
    rows = []
    against = [("straightforward musl C program, same work", "straight_request.musl",
                at_most(1.05, "x")),
               ("static musl C floor", "floor_response.musl", None),
               ("straightforward glibc C program, same work", "straight_request.glibc", None),
               ("static glibc C floor", "floor_response.glibc", None)]
    for label, tool, target in against:
        if tool in tools:
            request = side_by_side(driver, 15, 200, [program], [tools[tool]], env)
            rows.append(timed_row("Request at 8 records, wall time vs. " + label, request,
                                  target))
    request = side_by_side(driver, 15, 200, [glibc_program], [program], env)
    rows.append(timed_row("Request at 8 records, wall time, glibc program vs. musl program",
                          request))
    references = "; ".join("%s {:,}".format(instructions([tools[t]], env)) % label
                           for label, t in (("musl floor", "floor_response.musl"),
                                            ("musl straightforward", "straight_request.musl"),
                                            ("glibc floor", "floor_response.glibc"))
                           if t in tools)
    count = instructions([program], env)
    rows.append(Row("Request at 8 records, user-space instructions", "{:,}".format(count),
                    references + "; glibc program {:,}".format(
                        instructions([glibc_program], env)), at_most(20000), count))
    floor = "floor_response." + libcs[0]
    rows.append(Row("Peak resident memory of one request", "%d KB" % peak(driver, [program], env),
                    "%s floor %d KB" % (libcs[0], peak(driver, [tools[floor]], env))))
    return rows


def pie_rows(driver, program, fixed, env):
    """2. What static-pie costs: the shipped program against the same
    sources linked at fixed addresses (SESSION_REGISTER_PIE=OFF)."""
    request = side_by_side(driver, 15, 200, [program], [fixed], env)
    pie, at_fixed = instructions([program], env), instructions([fixed], env)
    pie_size, fixed_size = stripped_size(program, "strip"), stripped_size(fixed, "strip")
    return [timed_row("Static-pie cost, request at 8 records, wall time vs. fixed addresses",
                      request),
            Row("Static-pie cost, request at 8 records, user-space instructions",
                "+{:,}".format(pie - at_fixed), "{:,} vs. {:,}".format(pie, at_fixed)),
            Row("Static-pie cost, stripped program, x86_64", "+{:,} bytes".format(
                pie_size - fixed_size), "{:,} vs. {:,} bytes".format(pie_size, fixed_size))]


def sweep_rows(driver, program, sweep_floor, scratch):
    """3. The sweep against the system-call floor, by directory size.  Also
    yields the chart's points (records, program seconds, floor seconds)."""
    rows, chart = [], []
    for count, runs in ((100, 200), (1000, 60), (10000, 10), (100000, 2)):
        d = fresh_dir(scratch, "sweep")
        plant_live(d, count)
        every_pass_runs(program, d)
        env = dict(CGI_ENV, SESSION_DIR=d + "/")
        result = side_by_side(driver, 11, runs, [program], [sweep_floor, d + "/"], env)
        a = statistics.median(r[0] for r in result)
        b = statistics.median(r[1] for r in result)
        chart.append((count, a, b))
        ratios = [x / y for x, y in result]
        rows.append(Row("Sweep of {:,} live records vs. openat/read/close loop".format(count),
                        summary(ratios), "%.2f ms vs. %.2f ms" % (a * 1e3, b * 1e3),
                        at_most(1.05, "x") if count >= 10000 else None, shown_ratio(ratios)))
        shutil.rmtree(d)
    return rows, chart


def lighttpd_rows(program, scratch):
    """4. Latency and throughput through lighttpd.  Also yields the
    throughput chart's points (clients, records, ratio)."""
    if not shutil.which("lighttpd"):
        return [Row("lighttpd latency and throughput", "not measured: lighttpd missing")], []
    empty, full, ratio = lighttpd_latency(scratch, program)
    rows = [Row("lighttpd latency, 10,000 live records vs. empty", summary(ratio),
                "%.2f ms vs. %.2f ms" % (full * 1e3, empty * 1e3), at_most(1.3, "x"),
                shown_ratio(ratio))]
    if not shutil.which("wrk"):
        return rows + [Row("lighttpd throughput", "not measured: wrk missing")], []
    results, most = lighttpd_throughput(scratch, program)
    points = []
    for (connections, count), (empty, full, ratios) in sorted(results.items()):
        target = {1000: at_least(0.9, "x"), 10000: at_least(0.7, "x")}.get(count) \
            if connections == 8 else None
        points.append((connections, count, full / empty))
        rows.append(Row("lighttpd requests/s, %d client%s, {:,} live records vs. empty"
                        .format(count) % (connections, "s" if connections > 1 else ""),
                        summary(ratios), "%.0f vs. %.0f per s" % (full, empty), target,
                        shown_ratio(ratios)))
    rows.append(Row("Most copies of the program alive at once under wrk", str(most), "",
                    at_most(16), most))
    return rows, points


# The two-processor table: the shipped program against two static CGI
# programs that do less, at each number of live records.  The targets are
# against the one that only writes its response: at least 0.86x in an empty
# directory, and elsewhere no lower than what the release before the lock
# file that stays measured here (0.78x, 0.67x, 0.70x).
TWO_CPU_SIZES = (0, 100, 1000, 10000)
TWO_CPU_TARGETS = {0: 0.86, 100: 0.78, 1000: 0.67, 10000: 0.70}
TWO_CPU_REFERENCES = (("response", "floor_response", "CGI that only writes its response"),
                      ("rename", "floor_rename", "CGI that only writes and renames the record"))

# The levers measured beside the program (bench/levers/), against the program
# built without its sweep; the program's targets there, at each number of
# live records; and against the previous release in an empty directory.
LEVERS = (("without-sweep", "the program built without its sweep"),
          ("nice", "the program without the bound, its sweep at nice 19"),
          ("idle", "the program without the bound, its sweep at SCHED_IDLE"))
WITHOUT_SWEEP_TARGETS = {100: 0.95, 1000: 0.95, 10000: 0.95}
PREVIOUS_TARGETS = {0: 1.0}


def filesystem(path):
    """The type of the file system that holds `path`, as stat(1) names it."""
    return subprocess.run(["stat", "-f", "-c", "%T", path], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()


@contextlib.contextmanager
def records_tmpfs():
    """A folder for the two-processor table, on a tmpfs as a device's
    session directory is, and the words that say which: one mounted for the
    run where the benchmark may mount (as root), else a folder in /dev/shm or
    /run/user/UID where that is a tmpfs, else the temporary folder, said not
    to be one.  Everything in it goes when the block ends."""
    if os.geteuid() == 0:
        point = tempfile.mkdtemp(prefix="session-register-bench-cpus-")
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g,mode=0755", "tmpfs", point],
                          stderr=subprocess.DEVNULL, check=False).returncode == 0:
            try:
                yield point, "a tmpfs mounted for the run"
            finally:
                if subprocess.run(["umount", point], check=False).returncode != 0:
                    subprocess.run(["umount", "-l", point], check=False)
                os.rmdir(point)
            return
        os.rmdir(point)
    for base in ("/dev/shm", "/run/user/%d" % os.geteuid()):
        if os.path.isdir(base) and filesystem(base) == "tmpfs":
            where = "a folder in %s, a tmpfs" % base
            break
    else:
        base = tempfile.gettempdir()
        where = "a folder in %s, which is %s, not a tmpfs" % (base, filesystem(base))
    path = tempfile.mkdtemp(prefix="session-register-bench-cpus-", dir=base)
    os.chmod(path, 0o755)  # The CGI's user passes through it.
    try:
        yield path, where
    finally:
        shutil.rmtree(path, ignore_errors=True)


def cpu_list(cpus):
    """CPU numbers as taskset takes them: "0,1", "2-14"."""
    ranges, start = [], None
    for i, cpu in enumerate(cpus):
        if start is None:
            start = cpu
        if i + 1 == len(cpus) or cpus[i + 1] != cpu + 1:
            ranges.append(str(start) if start == cpu else "%d-%d" % (start, cpu))
            start = None
    return ",".join(ranges)


def answers_ok(url):
    """Fails unless one request to URL is answered OK, as the program answers."""
    url = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
    connection.request("GET", "%s?%s" % (url.path, QUERY))
    body = connection.getresponse().read()
    connection.close()
    if body != b"OK\r\n":
        raise RuntimeError("unexpected response %r from %s" % (body, url.geturl()))


# How many clients at once, and how many requests each, ask for the answers
# under load.
LOAD_CLIENTS, LOAD_REQUESTS = 8, 50


def answers_under_load(url, clients=LOAD_CLIENTS, each=LOAD_REQUESTS):
    """How many of `clients` x `each` requests to URL, made by that many
    clients at once, were answered something else than OK."""
    url = urllib.parse.urlsplit(url)
    others = [0]

    def client():
        for _ in range(each):
            connection = http.client.HTTPConnection(url.hostname, url.port, timeout=60)
            connection.request("GET", "%s?%s" % (url.path, QUERY))
            if connection.getresponse().read() != b"OK\r\n":
                others[0] += 1
            connection.close()

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return others[0]


def two_cpu_rows(program, tools, libc, previous=None, levers=None, rounds=7, seconds=1,
                 connections=8):
    """5. Requests per second through lighttpd on two processors: the
    program against each reference CGI, the three side by side in one
    server each, by the number of live records in each side's own session
    directory.  A round runs the sides in an order and then in the reverse
    order, so that a drift of the machine's speed over the round falls on
    every side alike; the first side changes every round.  Yields the rows
    and the sentence that says where everything ran."""
    cpus = sorted(os.sched_getaffinity(0))
    if not (shutil.which("lighttpd") and shutil.which("wrk") and shutil.which("taskset")):
        return two_cpu_table({}, libc, "not measured: lighttpd, wrk or taskset missing"), ""
    if len(cpus) < 2:
        return two_cpu_table({}, libc, "not measured: one processor only"), ""
    server_cpus, client_cpus = cpus[:2], cpus[2:]
    pin = ["taskset", "-c", cpu_list(server_cpus)]
    if client_cpus:
        wrk_pin, threads = ["taskset", "-c", cpu_list(client_cpus)], min(4, len(client_cpus))
        wrk_where = "on CPUs %s" % cpu_list(client_cpus).replace("-", "–")
    else:
        wrk_pin, threads = pin, 2
        wrk_where = "on the same two CPUs, as this machine has no others"
    sides = [("program", program)] + [(name, tools["%s.%s" % (tool, libc)])
                                      for name, tool, _ in TWO_CPU_REFERENCES]
    if previous:
        sides.append(("previous", previous))
    sides += sorted((levers or {}).items())
    started = time.monotonic()
    got = {}  # (side, records) => requests per second in each round
    with records_tmpfs() as (base, where):
        for count in TWO_CPU_SIZES:
            servers, served = {}, []
            try:
                for name, binary in sides:
                    directory = fresh_dir(base, "%s-%d" % (name, count))
                    plant_live(directory, count)
                    cgi_dir = fresh_dir(base, "cgi-" + name)
                    served.append(os.path.join(cgi_dir, "session-register"))
                    shutil.copy(binary, served[-1])
                    servers[name] = start_lighttpd(base, "lighttpd-" + name, cgi_dir, directory,
                                                   pin)
                    answers_ok(servers[name][1])

                def rate(name, length):
                    value = wrk_rate("%s?%s" % (servers[name][1], QUERY), connections, length,
                                     threads, wrk_pin)
                    # A sweep that outlives the last response would run into the
                    # next side's time: the next side starts once none is left.
                    deadline = time.monotonic() + 10
                    while copies_alive(served) and time.monotonic() < deadline:
                        time.sleep(0.01)
                    return value

                for name, _ in sides:  # Warm up.
                    rate(name, 1)
                for r in range(rounds):
                    turn = r % len(sides)
                    order = [name for name, _ in sides[turn:] + sides[:turn]]
                    runs = {}
                    for name in order + order[::-1]:
                        runs.setdefault(name, []).append(rate(name, seconds))
                    for name, values in runs.items():
                        got.setdefault((name, count), []).append(statistics.mean(values))
                if count == max(TWO_CPU_SIZES):
                    for name in ("program", "previous"):
                        if name in servers:
                            got[("not OK", name)] = answers_under_load(servers[name][1])
            finally:
                stop_servers(servers)
                for name, _ in sides:
                    shutil.rmtree(os.path.join(base, "%s-%d" % (name, count)), ignore_errors=True)
    took = time.monotonic() - started
    setting = ("lighttpd and its CGI programs on CPUs %s (taskset); wrk with %d connections "
               "and %d threads %s; records on %s; each side through a lighttpd of its own, "
               "%d rounds, each of them %d s a side in one order and %d s in the reverse; this "
               "table took %.0f s." % (" and ".join(str(c) for c in server_cpus), connections,
                                       threads, wrk_where, where, rounds, seconds, seconds, took))
    return two_cpu_table(got, libc, previous=bool(previous),
                         levers=sorted(levers or {})), setting


def two_cpu_table(got, libc, reason=None, previous=False, levers=()):
    """The two-processor table's rows from the requests per second of each
    (side, records) in each round, or each row not measured for REASON."""
    rows = []
    for name, _, label in TWO_CPU_REFERENCES:
        for count in TWO_CPU_SIZES:
            figure = "Two processors, {:,} live records, requests/s vs. static {} {}".format(
                count, libc, label)
            bound = TWO_CPU_TARGETS[count]
            target = at_least(bound, "x", "%.2f" % bound) if name == "response" else None
            if reason:
                rows.append(Row(figure, reason, "", target))
                continue
            mine, theirs = got[("program", count)], got[(name, count)]
            ratios = [a / b for a, b in zip(mine, theirs)]
            rows.append(Row(figure, summary(ratios), "%.0f vs. %.0f per s" % (
                statistics.median(mine), statistics.median(theirs)), target, shown_ratio(ratios)))
    # The previous release, measured in the same run: what "no lower than
    # before" means on this machine today.
    if previous and not reason:
        for count in TWO_CPU_SIZES:
            figure = ("Two processors, {:,} live records, requests/s of the previous release vs. "
                      "static {} CGI that only writes its response").format(count, libc)
            theirs, base = got[("previous", count)], got[("response", count)]
            ratios = [a / b for a, b in zip(theirs, base)]
            rows.append(Row(figure, summary(ratios), "%.0f vs. %.0f per s" % (
                statistics.median(theirs), statistics.median(base)), None, shown_ratio(ratios)))
        for count in TWO_CPU_SIZES:
            figure = ("Two processors, {:,} live records, requests/s vs. the previous "
                      "release").format(count)
            bound = PREVIOUS_TARGETS.get(count)
            rows.append(side_row(got, figure, "program", "previous", count,
                                 at_least(bound, "x", "%.2f" % bound) if bound else None))
    if ("not OK", "program") in got and not reason:
        figure = ("Two processors, {:,} live records, answers other than OK to {} clients "
                  "at once, {} requests").format(max(TWO_CPU_SIZES), LOAD_CLIENTS,
                                                 LOAD_CLIENTS * LOAD_REQUESTS)
        mine = got[("not OK", "program")]
        theirs = got.get(("not OK", "previous"))
        rows.append(Row(figure, str(mine), "previous release %s" % (
            "not measured" if theirs is None else theirs), at_most(theirs or 0), mine))
    # The levers, and the program and the previous release, against the
    # program built without its sweep.
    if "without-sweep" in levers and not reason:
        against = "the program built without its sweep"
        for name, label in [("program", "the program"), ("previous", "the previous release")] + [
                (lever, label) for lever, label in LEVERS[1:] if lever in levers]:
            if name == "previous" and not previous:
                continue
            for count in TWO_CPU_SIZES:
                bound = WITHOUT_SWEEP_TARGETS.get(count) if name == "program" else None
                figure = "Two processors, {:,} live records, requests/s of {} vs. {}".format(
                    count, label, against)
                rows.append(side_row(got, figure, name, "without-sweep", count,
                                     at_least(bound, "x", "%.2f" % bound) if bound else None))
    return rows


def side_row(got, figure, mine, theirs, count, target):
    """A row of the two-processor table: side MINE against side THEIRS."""
    a, b = got[(mine, count)], got[(theirs, count)]
    ratios = [x / y for x, y in zip(a, b)]
    return Row(figure, summary(ratios), "%.0f vs. %.0f per s" % (
        statistics.median(a), statistics.median(b)), target, shown_ratio(ratios))


def traced_calls(command, env, directory):
    """The system calls that `strace -f` shows after execve for one run of
    COMMAND, as lines without the process ID and with DIRECTORY's path shown
    as $SESSION_DIR; None where strace cannot trace it or the run fails."""
    with tempfile.NamedTemporaryFile(mode="r") as out:
        done = subprocess.run(["strace", "-f", "-qq", "-s", "96", "-o", out.name] + command,
                              env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, check=False)
        trace = out.read().splitlines()
    if done.returncode != 0:
        return None
    calls = []
    for line in trace:
        # A call's line, not a signal's, an exit's or the end of a call
        # that another process's line interrupted.  What a command run
        # before the program (setpriv) did before it became the program is
        # not the program's.
        call = re.match(r"(?:\d+ +)?(([a-z_0-9]+)\(.*)", line)
        if call and call.group(2) == "execve":
            calls = []
        elif call:
            calls.append(call.group(1).replace(directory + "/", "$SESSION_DIR")
                         .replace(directory, "$SESSION_DIR"))
    return calls


# The web server's user, whom the benchmark stands for where it runs as
# root, and the words that run a command as that user.
WEB_USER = 65534
AS_WEB_USER = ["setpriv", "--reuid=%d" % WEB_USER, "--regid=%d" % WEB_USER, "--clear-groups"]


def lone_request_calls(command, scratch, as_root_by_hand=False, later=0.0):
    """The calls of a lone request of COMMAND after execve, in an empty
    session directory where one request has run before, `later` seconds
    before: whatever a request leaves there at rest (a lock file that stays,
    say) is there, the record it wrote is not.  The request is the web
    server's user's, in its own directory, as a web server runs it; with
    `as_root_by_hand`, root's in that directory, as an administrator runs it.
    None where it could not be traced."""
    directory = fresh_dir(scratch, "calls")
    as_user = []
    if os.geteuid() == 0:
        os.chown(directory, WEB_USER, WEB_USER)
        as_user = AS_WEB_USER
    env = dict(CGI_ENV, QUERY_STRING=QUERY, SESSION_DIR=directory + "/")
    subprocess.run(as_user + [command], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=True)
    for entry in os.listdir(directory):
        if not entry.startswith("."):  # Hidden names are never records.
            os.unlink(os.path.join(directory, entry))
    time.sleep(later)
    calls = traced_calls(([] if as_root_by_hand else as_user) + [command], env, directory)
    shutil.rmtree(directory)
    return calls


def system_call_rows(program, tools, libc, scratch):
    """6. The system calls of a lone request after execve (lone_request_calls()),
    counted for the program, the program run by hand as root, and the two
    reference CGI programs of the two-processor table.  Yields the rows and
    the program's calls."""
    target = at_most(33)
    figure = ("System calls after execve, a lone request of the web server's user in an "
              "empty directory (one ran there before)")
    by_hand = "The same, run by hand as root in that directory"
    if not shutil.which("strace"):
        return [Row(figure, "not measured: strace missing", "", target)], []
    counts = {name: lone_request_calls(command, scratch)
              for name, command in [("program", program)] +
              [(tool, tools["%s.%s" % (tool, libc)]) for _, tool, _ in TWO_CPU_REFERENCES]}
    calls = counts.pop("program")
    if calls is None or None in counts.values():
        return [Row(figure, "not measured: strace failed", "", target)], []
    side = "; ".join("%s.%s %d" % (tool, libc, len(counts[tool]))
                     for _, tool, _ in TWO_CPU_REFERENCES)
    rows = [Row(figure, str(len(calls)), side + "; the program's listed below", target,
                len(calls))]
    # The first request a second after the last: its pass runs, since one
    # runs at least once a second (the listing, and the sweep's bound
    # stored at its end).
    passing = lone_request_calls(program, scratch, later=1.1)
    if passing is not None:
        rows.append(Row("The same, a second after the request before, its pass run",
                        str(len(passing)), "the listing's calls, and 4 for the sweep's bound",
                        None))
    if os.geteuid() == 0:
        root_calls = lone_request_calls(program, scratch, as_root_by_hand=True)
        if root_calls is not None:
            rows.append(Row(by_hand, str(len(root_calls)),
                            "one more fstat, of the directory, whose owner the record goes to",
                            None))
    return rows, calls


def size_rows(targets, glibc_program, tools):
    """7. Stripped sizes, for every target and the references."""
    rows = []
    for name, binary in targets.items():
        size = stripped_size(binary, STRIP.get(name, "strip"))
        target = SIZE_TARGETS.get(name)
        rows.append(Row("Stripped program, %s" % name,
                        "{:,} bytes".format(size) if size else "n/a", "",
                        at_most(target, " bytes") if target else None, size))
    # The list command is built beside the program, from the same sources.
    lister = os.path.join(os.path.dirname(targets["x86_64"]), "session-register-list")
    if os.path.exists(lister):
        alone = stripped_size(lister, "strip")
        both = alone + stripped_size(targets["x86_64"], "strip")
        rows.append(Row("Stripped list command, x86_64", "{:,} bytes".format(alone)))
        rows.append(Row("Stripped program and list command together, x86_64",
                        "{:,} bytes".format(both), "", at_most(98304, " bytes"), both))
    size = stripped_size(glibc_program, "strip")
    rows.append(Row("Stripped program, x86_64 with static glibc",
                    "{:,} bytes".format(size) if size else "n/a"))
    for tool in ("straight_request.musl", "floor_response.musl"):
        if tool in tools:
            rows.append(Row("Stripped %s" % tool, "{:,} bytes".format(
                stripped_size(tools[tool], "strip"))))
    return rows


def draw_charts(work, chart, throughput):
    """8. Time per request and throughput against the number of records;
    yields the lines that name the charts."""
    data = os.path.join(work, "sweep.dat")
    with open(data, "w") as f:
        for count, a, b in chart:
            f.write("%d %.9f %.9f\n" % (count, a * 1e3, b * 1e3))
    tdata = os.path.join(work, "throughput.dat")
    with open(tdata, "w") as f:
        for count in sorted(set(c for _, c, _ in throughput)):
            values = {n: r for n, c, r in throughput if c == count}
            f.write("%d %s %s\n" % (count, values.get(1, "NaN"), values.get(8, "NaN")))
    if not shutil.which("gnuplot"):
        return ["Charts: not drawn (gnuplot missing); data in `%s` and `%s`"
                % (os.path.relpath(data), os.path.relpath(tdata))]
    png = plot(work, "sweep", "set logscale xy; set ylabel 'ms per request'; set key left top",
               data, ["session-register (a refused request: response and sweep)",
                      "openat/read/close floor"])
    lines = ["Chart of the sweep: `%s`" % os.path.relpath(png)]
    if throughput:
        png = plot(work, "throughput",
                   "set logscale x; set yrange [0:1.2]; set key left bottom;"
                   "set ylabel 'requests per second, ratio to the empty directory'",
                   tdata, ["1 client", "8 clients"])
        lines.append("Chart of the throughput: `%s`" % os.path.relpath(png))
    return lines


def table(rows):
    lines = ["| Figure | Measured | Side by side | Target | Verdict |", "|---|---|---|---|---|"]
    lines += ["| %s | %s | %s | %s | %s |" % row.cells() for row in rows]
    return "\n".join(lines)


def write_results(rows, two_cpus, setting, calls, chart_lines, took):
    """Prints the tables and writes them, with the system calls and the
    notes, to bench/RESULTS.md."""
    by_name = {}
    for call in calls:
        name = call.split("(", 1)[0]
        by_name[name] = by_name.get(name, 0) + 1
    listing = ("The %d calls in order, as `strace -f` shows them (`$SESSION_DIR` stands for the "
               "session directory):\n\n```\n%s\n```\n\nBy call: %s." % (
                   len(calls), "\n".join("%2d %s" % (i + 1, call) for i, call in enumerate(calls)),
                   ", ".join("%s %d" % item for item in
                             sorted(by_name.items(), key=lambda item: (-item[1], item[0])))))
    if not calls:
        listing = "Not measured (see the table)."
    text = "%s\n\n## Two processors\n\n%s\n\n%s" % (table(rows), setting, table(two_cpus))
    print(text)
    print("\nSystem calls of a lone request: " + ", ".join(
        call.split("(", 1)[0] for call in calls))
    print("\n".join(chart_lines))
    print("The measurements took %.0f s." % took)
    results = os.path.join(HERE, "RESULTS.md")
    with open(results, "w") as f:
        f.write("# Benchmark results\n\nThe last run of `bench/run`, on %s, %s; its "
                "measurements took %.0f minutes.  Ratios are medians over the rounds, with the "
                "lowest and highest round in brackets.  The verdict compares the value shown "
                "with its target.\n\n%s\n\n## System calls of a lone request\n\n%s\n\n%s\n\n"
                "%s\n" % (machine(), time.strftime("%Y-%m-%d"), took / 60, text, listing,
                          "\n".join(chart_lines), NOTES))
    print("Written to %s" % os.path.relpath(results))


def warm_cache(binaries):
    """Every side starts from the same page-cache state: every page of every
    binary cached.  How much of a binary is cached decides how many of its
    pages each page fault maps, so it moves both the time and the resident
    memory of a run."""
    for binary in binaries:
        with open(binary, "rb") as f:
            while f.read(1 << 20):
                pass


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    started = time.monotonic()
    work, program, fixed, glibc_program = (os.path.abspath(a) for a in sys.argv[1:5])
    targets = {"x86_64": program}
    previous = None
    levers = {}
    for pair in sys.argv[5:]:
        name, binary = pair.split("=", 1)
        if name == "previous":
            previous = os.path.abspath(binary)
        elif name in dict(LEVERS):
            levers[name] = os.path.abspath(binary)
        else:
            targets[name] = os.path.abspath(binary)
    os.makedirs(work, exist_ok=True)
    tools = build_references(work)
    libcs = ["musl", "glibc"] if "floor_response.musl" in tools else ["glibc"]
    driver = tools["driver"]
    warm_cache([program, fixed, glibc_program] + [v for k, v in tools.items() if k != "driver"])

    # Session directories on tmpfs, as on a device.
    base = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
    scratch = tempfile.mkdtemp(prefix="session-register-bench-", dir=base)
    os.chmod(scratch, 0o755)  # The CGI's user passes through it.
    try:
        d = fresh_dir(scratch, "request")
        plant_live(d, 7)
        env = dict(CGI_ENV, QUERY_STRING=QUERY, SESSION_DIR=d + "/")
        subprocess.run([program], env=env, stdout=subprocess.DEVNULL, check=True)
        every_pass_runs(program, d)
        rows = request_rows(driver, tools, libcs, program, glibc_program, env)
        rows += pie_rows(driver, program, fixed, env)
        more, chart = sweep_rows(driver, program, tools["floor_sweep." + libcs[0]], scratch)
        rows += more
        more, throughput = lighttpd_rows(program, scratch)
        rows += more
        more, calls = system_call_rows(program, tools, libcs[0], scratch)
        rows += more
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    two_cpus, setting = two_cpu_rows(program, tools, libcs[0], previous, levers)
    rows += size_rows(targets, glibc_program, tools)
    write_results(rows, two_cpus, setting, calls, draw_charts(work, chart, throughput),
                  time.monotonic() - started)


if __name__ == "__main__":
    main()
