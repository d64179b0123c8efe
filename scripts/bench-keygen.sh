#!/usr/bin/env bash
# bench-keygen.sh [RUNS_RSA2048]: whole-command key generation, `kelmsign keygen` beside
# `openssl genpkey`, for each algorithm. The two commands alternate run by run so that both see
# the same machine load; each run's CPU time (user + system, from the child's rusage) and wall
# time are kept. Key generation is random (the number of prime candidates varies), so the
# median, the quartiles and the extremes are printed, and the ratio of the medians
# (openssl / ours: above 1 means ours is faster). Each program's start-up alone (`--version`)
# is printed first: it weighs in the EC figures, whose keys take a few milliseconds. Needs a
# Release build of build/bin/kelmsign.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$root/build/bin/kelmsign" "$work" "$runs" <<'EOF'
import os, statistics, subprocess, sys, time

kelmsign, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
cases = [
    ("rsa-2048", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"], runs),
    ("rsa-3072", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072"], max(runs // 2, 20)),
    ("rsa-4096", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096"], max(runs // 2, 20)),
    ("p-256", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"], runs),
    ("p-384", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"], runs),
    ("p-521", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"], runs),
]

def run(argv):
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit("failed: " + " ".join(argv))
    return usage.ru_utime + usage.ru_stime, wall

def describe(xs):
    q = statistics.quantiles(xs, n=4)
    return "median %8.1f ms  quartiles %7.1f-%7.1f  min %7.1f  max %8.1f" % (
        statistics.median(xs) * 1e3, q[0] * 1e3, q[2] * 1e3, min(xs) * 1e3, max(xs) * 1e3)

# What each program costs before it does anything (loading its libraries): the EC keys take a
# few milliseconds, so the start-up weighs in their whole-command times.
start_o = statistics.median(run([kelmsign, "--version"])[0] for _ in range(runs))
start_t = statistics.median(run(["openssl", "version"])[0] for _ in range(runs))
print("start-up CPU time: ours %.1f ms, openssl %.1f ms" % (start_o * 1e3, start_t * 1e3))
print("algorithm  runs  side     CPU time per key")
for name, args, n in cases:
    ours, theirs = [], []
    for i in range(n):
        out = os.path.join(work, "k%d.pem" % i)
        ours.append(run([kelmsign, "keygen", "--algorithm", name, "--out", out]))
        theirs.append(run(["openssl", "genpkey", *args, "-out", out]))
    cpu_o, cpu_t = [c for c, _ in ours], [c for c, _ in theirs]
    wall_o, wall_t = [w for _, w in ours], [w for _, w in theirs]
    print("%-9s %5d  ours     %s" % (name, n, describe(cpu_o)))
    print("%-9s %5d  openssl  %s" % (name, n, describe(cpu_t)))
    print("%-9s        ratio of medians openssl/ours: CPU %.2f, wall %.2f" % (
        name, statistics.median(cpu_t) / statistics.median(cpu_o),
        statistics.median(wall_t) / statistics.median(wall_o)))
EOF
