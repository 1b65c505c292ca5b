#!/usr/bin/env bash
# Runs the crypto benchmark beside "openssl speed" on this machine and prints
# the throughputs and their ratios (ours / OpenSSL's) at 64 B and 16 KiB.
#
#   bench/run-crypto-bench.sh [path/to/crypto_bench]
#
# Without an argument it builds the benchmark in build-bench/ first.
# OpenSSL's SHA-256 is measured twice: as shipped, and with the SHA extensions
# masked (OPENSSL_ia32cap), which is the fair match for our routines.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-}
seconds=${BENCH_SECONDS:-2}
# openssl speed takes whole seconds only.
whole=${seconds%.*}
ossl_seconds=$(( ${whole:-0} > 0 ? ${whole:-0} : 1 ))
if [ -z "$bench" ]; then
    cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DTQ_BUILD_BENCH=ON >/dev/null
    cmake --build "$top/build-bench" --target crypto_bench -j "$(nproc)" >/dev/null
    bench="$top/build-bench/bench/crypto_bench"
fi
command -v openssl >/dev/null || { echo "run-crypto-bench.sh: openssl not found" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$bench" --benchmark_format=json --benchmark_min_time="$seconds" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true >"$tmp/ours.json"

# openssl speed -mr prints "+F:n:alg:bytes_per_second_for_each_size".
ossl() {
    local alg=$1 out=$2; shift 2
    local size
    for size in 64 16384; do
        if ! env "$@" openssl speed -mr -seconds "$ossl_seconds" -bytes "$size" -evp "$alg" 2>/dev/null |
            grep '^+F:' | cut -d: -f4 >"$out.$size"; then
            echo "run-crypto-bench.sh: openssl speed -evp $alg -bytes $size gave no result" >&2
            exit 1
        fi
    done
}
ossl sha256 "$tmp/sha256_noext" OPENSSL_ia32cap=":~0x20000000"
ossl sha256 "$tmp/sha256_ext"
ossl md5 "$tmp/md5"

python3 - "$tmp" <<'PY'
import json, sys, os
tmp = sys.argv[1]
ours = {}
for b in json.load(open(os.path.join(tmp, "ours.json")))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        ours[b["run_name"]] = b.get("bytes_per_second", 0.0)
def ossl(name, size):
    with open(os.path.join(tmp, f"{name}.{size}")) as f:
        return float(f.read().strip() or 0)
def mb(v):
    return f"{v / 1e6:9.1f} MB/s"
print(f"{'measure':50} {'ours':>14} {'openssl':>14} {'ratio':>7}")
def row(label, our_name, ossl_name, size):
    o = ours.get(our_name, 0.0)
    if ossl_name is None:
        print(f"{label:50} {mb(o):>14} {'':>14} {'':>7}")
        return
    s = ossl(ossl_name, size)
    print(f"{label:50} {mb(o):>14} {mb(s):>14} {o / s if s else 0:7.2f}")
# The block functions alone, on 16 KiB of whole blocks (a digest of 64 B is
# two blocks with the padding, so only digests are compared at 64 B).
for fn in ("rorx", "sse4", "sse2", "portable"):
    row(f"SHA-256 {fn} blocks 16384 B vs SHA ext masked", f"BM_sha256_blocks/{fn}/16384", "sha256_noext", 16384)
for size in (64, 16384):
    row(f"SHA-256 digest {size} B vs SHA ext masked", f"BM_sha256/{size}", "sha256_noext", size)
    row(f"SHA-256 digest {size} B vs SHA ext", f"BM_sha256/{size}", "sha256_ext", size)
    row(f"MD5 digest {size} B", f"BM_md5/{size}", "md5", size)
for size in (32, 64, 16384):
    row(f"HMAC-SHA-256 {size} B", f"BM_hmac_sha256/{size}", None, size)
for size in (64, 16384):
    row(f"Kuznyechik-CTR {size} B (target 150 MB/s)", f"BM_kuznyechik_ctr/{size}", None, size)
for size in (64, 16384):
    row(f"Kuznyechik-CTR {size} B with key schedule", f"BM_kuznyechik_ctr_with_init/{size}", None, size)
PY
