#!/usr/bin/env python3
"""The benchmark behind bench/run: every figure is measured side by side with
its reference in the same run, A and B alternated over several rounds, and
reported as the median ratio with its spread (lowest to highest round).

  bench.py WORK_DIR PROGRAM FIXED_PROGRAM GLIBC_PROGRAM [TARGET=BINARY ...]

PROGRAM is the shipped program (musl, static-pie), FIXED_PROGRAM the same
sources linked at fixed addresses (not position-independent), GLIBC_PROGRAM
the same sources linked statically against glibc, and each TARGET=BINARY a
cross build whose stripped size is tabled (aarch64, armhf, mipsel, mips).
"""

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
  `bench/straight_request.c` does a request's work the straightforward way
  (stdio, snprintf, a temporary renamed into place, an opendir/readdir
  sweep); `bench/floor_sweep.c` is the openat/read/close loop.  Each is
  built statically with glibc and, where musl-gcc is installed, with musl.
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
- lighttpd latency: the client's time for a request, the session directory
  empty or holding 10,000 live records, alternating by round; requests are
  spaced twice as far apart as a sweep of the 10,000 takes (measured first,
  at least 40 ms), so that each sweep ends before the next request."""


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
    programs as www-data: the server's folder and the session directory,
    with every record in it, are then that user's, as on a device."""
    if os.geteuid() != 0:
        return
    user = pwd.getpwnam("www-data")
    os.chown(path, user.pw_uid, user.pw_gid)
    for name in os.listdir(path):
        os.chown(os.path.join(path, name), user.pw_uid, user.pw_gid, follow_symlinks=False)


def start_lighttpd(work, name, cgi_dir, directory):
    """Starts lighttpd on a free loopback port with the deployment's own
    configuration, deploy/lighttpd.conf, filled in as the integration tests
    fill it: the program in CGI_DIR, its records in DIRECTORY.  Yields
    (server process, URL of the program)."""
    root = fresh_dir(work, name)
    os.mkdir(os.path.join(root, "htdocs"))
    give_to_cgi_user(root)
    give_to_cgi_user(directory)
    port = free_port()
    config = os.path.join(root, "lighttpd.conf")
    with open(config, "w") as f:
        f.write(fill("lighttpd.conf", PORT=port, ROOT=root, CGI_DIR=cgi_dir,
                     SESSION_DIR=directory + "/"))
    server = subprocess.Popen(["lighttpd", "-D", "-f", config], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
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
        for name in ("floor_response", "floor_sweep", "straight_request"):
            out = os.path.join(work, "%s.%s" % (name, libc))
            subprocess.run(cc + ["-O2", "-static", "-o", out, os.path.join(HERE, name + ".c")],
                           check=True)
            tools[name + "." + libc] = out
    tools["driver"] = os.path.join(work, "driver")
    subprocess.run(["gcc", "-O2", "-static", "-o", tools["driver"],
                    os.path.join(HERE, "driver.c")], check=True)
    return tools


def count_programs(program, stop, counts):
    """Samples how many copies of `program` are alive until `stop` is set."""
    program = os.path.realpath(program)
    most = 0
    while not stop.is_set():
        alive = 0
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    alive += os.readlink("/proc/%s/exe" % pid) == program
                except OSError:
                    pass
        most = max(most, alive)
        time.sleep(0.002)
    counts.append(most)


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
            url = "%s?%s" % (servers["n%d" % count][1], QUERY)
            out = subprocess.run(["wrk", "-t", str(min(connections, 4)), "-c", str(connections),
                                  "-d", "%ds" % seconds, url], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout
            if "Non-2xx" in out or "Socket errors" in out:
                raise RuntimeError("wrk saw failed requests:\n" + out)
            return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))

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


def timed_row(figure, request, target=""):
    """A row of wall times measured side by side: (A seconds, B seconds) a round."""
    return (figure,
            summary([a / b for a, b in request]),
            "%.0f µs vs. %.0f µs" % (statistics.median(r[0] for r in request) * 1e6,
                                     statistics.median(r[1] for r in request) * 1e6),
            target)


def request_rows(driver, tools, libcs, program, glibc_program, env):
    """1. A request at 8 records, against the C references doing the same
    work and against the process floors; its instructions and memory."""
    rows = []
    against = [("straightforward musl C program, same work", "straight_request.musl", "≤ 1.05x"),
               ("static musl C floor", "floor_response.musl", ""),
               ("straightforward glibc C program, same work", "straight_request.glibc", ""),
               ("static glibc C floor", "floor_response.glibc", "")]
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
    rows.append(("Request at 8 records, user-space instructions",
                 "{:,}".format(instructions([program], env)),
                 references + "; glibc program {:,}".format(instructions([glibc_program], env)),
                 "≤ 20,000"))
    floor = "floor_response." + libcs[0]
    rows.append(("Peak resident memory of one request", "%d KB" % peak(driver, [program], env),
                 "%s floor %d KB" % (libcs[0], peak(driver, [tools[floor]], env)), ""))
    return rows


def pie_rows(driver, program, fixed, env):
    """2. What static-pie costs: the shipped program against the same
    sources linked at fixed addresses (SESSION_REGISTER_PIE=OFF)."""
    request = side_by_side(driver, 15, 200, [program], [fixed], env)
    pie, at_fixed = instructions([program], env), instructions([fixed], env)
    pie_size, fixed_size = stripped_size(program, "strip"), stripped_size(fixed, "strip")
    return [timed_row("Static-pie cost, request at 8 records, wall time vs. fixed addresses",
                      request),
            ("Static-pie cost, request at 8 records, user-space instructions",
             "+{:,}".format(pie - at_fixed), "{:,} vs. {:,}".format(pie, at_fixed), ""),
            ("Static-pie cost, stripped program, x86_64", "+{:,} bytes".format(
                pie_size - fixed_size), "{:,} vs. {:,} bytes".format(pie_size, fixed_size), "")]


def sweep_rows(driver, program, sweep_floor, scratch):
    """3. The sweep against the system-call floor, by directory size.  Also
    yields the chart's points (records, program seconds, floor seconds)."""
    rows, chart = [], []
    for count, runs in ((100, 200), (1000, 60), (10000, 10), (100000, 2)):
        d = fresh_dir(scratch, "sweep")
        plant_live(d, count)
        env = dict(CGI_ENV, SESSION_DIR=d + "/")
        result = side_by_side(driver, 11, runs, [program], [sweep_floor, d + "/"], env)
        a = statistics.median(r[0] for r in result)
        b = statistics.median(r[1] for r in result)
        chart.append((count, a, b))
        rows.append(("Sweep of {:,} live records vs. openat/read/close loop".format(count),
                     summary([x / y for x, y in result]),
                     "%.2f ms vs. %.2f ms" % (a * 1e3, b * 1e3),
                     "≤ 1.05x" if count >= 10000 else ""))
        shutil.rmtree(d)
    return rows, chart


def lighttpd_rows(program, scratch):
    """4. Latency and throughput through lighttpd.  Also yields the
    throughput chart's points (clients, records, ratio)."""
    if not shutil.which("lighttpd"):
        return [("lighttpd latency and throughput", "not measured: lighttpd missing", "", "")], []
    empty, full, ratio = lighttpd_latency(scratch, program)
    rows = [("lighttpd latency, 10,000 live records vs. empty", summary(ratio),
             "%.2f ms vs. %.2f ms" % (full * 1e3, empty * 1e3), "≤ 1.3x")]
    if not shutil.which("wrk"):
        return rows + [("lighttpd throughput", "not measured: wrk missing", "", "")], []
    results, most = lighttpd_throughput(scratch, program)
    points = []
    for (connections, count), (empty, full, ratios) in sorted(results.items()):
        target = {1000: "≥ 0.9x", 10000: "≥ 0.7x"}.get(count, "") if connections == 8 else ""
        points.append((connections, count, full / empty))
        rows.append(("lighttpd requests/s, %d client%s, {:,} live records vs. empty"
                     .format(count) % (connections, "s" if connections > 1 else ""),
                     summary(ratios), "%.0f vs. %.0f per s" % (full, empty), target))
    rows.append(("Most copies of the program alive at once under wrk", str(most), "", "≤ 16"))
    return rows, points


def size_rows(targets, glibc_program, tools):
    """5. Stripped sizes, for every target and the references."""
    rows = []
    for name, binary in targets.items():
        size = stripped_size(binary, STRIP.get(name, "strip"))
        target = SIZE_TARGETS.get(name)
        rows.append(("Stripped program, %s" % name,
                     "{:,} bytes".format(size) if size else "n/a", "",
                     "≤ {:,} bytes".format(target) if target else ""))
    size = stripped_size(glibc_program, "strip")
    rows.append(("Stripped program, x86_64 with static glibc",
                 "{:,} bytes".format(size) if size else "n/a", "", ""))
    for tool in ("straight_request.musl", "floor_response.musl"):
        if tool in tools:
            rows.append(("Stripped %s" % tool, "{:,} bytes".format(
                stripped_size(tools[tool], "strip")), "", ""))
    return rows


def draw_charts(work, chart, throughput):
    """6. Time per request and throughput against the number of records;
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


def write_results(rows, chart_lines):
    """Prints the table and writes it, with the notes, to bench/RESULTS.md."""
    lines = ["| Figure | Measured | Side by side | Target |", "|---|---|---|---|"]
    lines += ["| %s | %s | %s | %s |" % row for row in rows]
    text = "\n".join(lines)
    print(text)
    print("\n".join(chart_lines))
    results = os.path.join(HERE, "RESULTS.md")
    with open(results, "w") as f:
        f.write("# Benchmark results\n\nThe last run of `bench/run`, on %s, %s.\n"
                "Ratios are medians over the rounds, with the lowest and highest round in "
                "brackets.\n\n%s\n\n%s\n\n%s\n" % (machine(), time.strftime("%Y-%m-%d"), text,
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
    work, program, fixed, glibc_program = (os.path.abspath(a) for a in sys.argv[1:5])
    targets = {"x86_64": program}
    for pair in sys.argv[5:]:
        name, binary = pair.split("=", 1)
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
        rows = request_rows(driver, tools, libcs, program, glibc_program, env)
        rows += pie_rows(driver, program, fixed, env)
        more, chart = sweep_rows(driver, program, tools["floor_sweep." + libcs[0]], scratch)
        rows += more
        more, throughput = lighttpd_rows(program, scratch)
        rows += more
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    rows += size_rows(targets, glibc_program, tools)
    write_results(rows, draw_charts(work, chart, throughput))


if __name__ == "__main__":
    main()
