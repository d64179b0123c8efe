#!/usr/bin/env bash
# bench-batch.sh [WORKDIR]: `kelmsign sign --out-dir` over many small files against its limits,
# with /usr/bin/time -v (elapsed time and maximum resident size).
#   1 000 x 10 KB detached CAdES, RSA-2048   vs  a shell loop of `openssl cms -sign` over the same
#                                                files, and 1 000 x one RSA-2048 signature of
#                                                `openssl speed -seconds 3 rsa2048` / 2 cores
#   1 000 one-page PDFs (PAdES)              vs  that RSA limit plus `cp` of the files (one read
#                                                and one write of each)
#   10 000 x 10 KB detached CAdES: peak memory
# Our runs are the best of three, each into an empty output folder (a new output is not synced);
# the openssl loop runs once. KELM_BATCH_FILES and KELM_BATCH_MANY change the counts. Needs a
# Release build of build/bin/kelmsign.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin/kelmsign
[ -x "$bin" ] || { echo "build kelmsign first" >&2; exit 1; }
work=${1:-${TMPDIR:-/tmp}/kelm-bench-batch}
files=${KELM_BATCH_FILES:-1000}
many=${KELM_BATCH_MANY:-10000}
mkdir -p "$work"
source "$root/scripts/bench-lib.sh"
bash "$root/scripts/make-pki.sh" cms "$work/pki" >/dev/null
cert=$work/pki/rsa2048-sha256.pem
key=$work/pki/rsa2048-sha256.key

# make_inputs KIND COUNT: COUNT files in $work/KIND (10 KB of random octets, or copies of the
# sample one-page PDF) and their list in $work/KIND.list; kept when they exist.
make_inputs() {
  local dir=$work/$1 i
  if [ ! -f "$work/$1.list" ] || [ "$(wc -l <"$work/$1.list")" -ne "$2" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    for ((i = 0; i < $2; i++)); do
      if [ "$1" = pades ]; then
        cp "$root/data/samples/sample.pdf" "$dir/doc$i.pdf"
      else
        head -c 10240 /dev/urandom >"$dir/data$i.bin"
      fi
    done
    find "$dir" -type f | sort >"$work/$1.list"
  fi
  cat "$dir"/* >/dev/null  # page cache warm for every contender
}

# batch STANDARD LIST: "seconds kibibytes cpu-seconds" of the best of three kelmsign batches into an
# empty folder (the processor time, user and system, of the fastest); the outputs of the last stay
# in $work/out.
batch() {
  local best_t="" best_m="" best_c="" t m c
  for _ in 1 2 3; do
    rm -rf "$work/out" && mkdir "$work/out"
    /usr/bin/time -v -o "$work/time.txt" "$bin" sign --standard "$1" --key "$key" --cert "$cert" \
      --out-dir "$work/out" --in-list "$2" >"$work/batch.txt" 2>&1 || { tail -3 "$work/batch.txt" >&2; exit 1; }
    t=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); s=0; for(i=1;i<=n;i++) s=s*60+a[i]; print s}' "$work/time.txt")
    m=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    c=$(awk -F': ' '/(User|System) time \(seconds\)/ {s+=$2} END {print s}' "$work/time.txt")
    if [ -z "$best_t" ] || awk -v a="$t" -v b="$best_t" 'BEGIN{exit !(a<b)}'; then best_t=$t; best_c=$c; fi
    if [ -z "$best_m" ] || [ "$m" -gt "$best_m" ]; then best_m=$m; fi
  done
  echo "$best_t $best_m $best_c"
}

# one_in_fifty CHECK: runs "CHECK OUT IN" on every fiftieth output of $work/out; prints failures.
one_in_fifty() {
  local n=0 bad=0 line out
  while read -r line; do
    out=$(grep -F "signed $line -> " "$work/batch.txt" | sed 's/.* -> //')
    if ((n % 50 == 0)); then "$1" "$out" "$line" || bad=$((bad + 1)); fi
    n=$((n + 1))
  done <"$2"
  echo "$bad"
}
cms_check() { openssl cms -verify -binary -inform DER -purpose any -in "$1" -content "$2" -CAfile "$work/pki/ca.pem" -out /dev/null 2>/dev/null; }
pdf_check() { pdfsig "$1" 2>/dev/null | grep -q 'Signature is Valid.'; }

# openssl speed counts the processor time of its loop: on a loaded machine the elapsed time of a
# batch is compared with it, and so is the batch's own processor time halved (two cores).
sign_s=$(openssl speed -seconds 3 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {sub(/s$/, "", $4); print $4}')
limit=$(awk -v n="$files" -v s="$sign_s" 'BEGIN{printf "%.3f", n*s/2}')
echo "openssl speed: one RSA-2048 signature ${sign_s}s; $files signatures on 2 cores ${limit}s"

make_inputs cades "$files"
read -r t_cades m_cades c_cades < <(batch cades "$work/cades.list")
echo "CAdES: $(tail -1 "$work/batch.txt"); $(one_in_fifty cms_check "$work/cades.list") of the sample fail openssl cms -verify"
mkdir -p "$work/ossl"
cat >"$work/loop.sh" <<LOOP
while read -r f; do
  openssl cms -sign -binary -outform DER -md sha256 -in "\$f" -signer "$cert" -inkey "$key" \
    -out "$work/ossl/\$(basename "\$f").p7s"
done <"$work/cades.list"
LOOP
/usr/bin/time -v -o "$work/time.txt" bash "$work/loop.sh"
t_loop=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); s=0; for(i=1;i<=n;i++) s=s*60+a[i]; print s}' "$work/time.txt")
echo "$files x 10 KB CAdES: ours ${t_cades}s (processor ${c_cades}s) ${m_cades} KiB; openssl cms -sign loop ${t_loop}s; RSA limit ${limit}s"
awk -v a="$t_cades" -v b="$t_loop" -v l="$limit" -v m="$m_cades" -v c="$c_cades" 'BEGIN{printf "  ours / loop %.3f (target <= 0.05), ours / RSA limit %.2f, processor time / 2 / RSA limit %.2f (target <= 1.2), peak %.1f MiB\n", a/b, a/l, c/2/l, m/1024}'

make_inputs pades "$files"
read -r t_cp m_cp < <(measure sh -c "rm -rf '$work/copy' && cp -r '$work/pades' '$work/copy'")
read -r t_pades m_pades c_pades < <(batch pades "$work/pades.list")
echo "PAdES: $(tail -1 "$work/batch.txt"); $(one_in_fifty pdf_check "$work/pades.list") of the sample fail pdfsig"
echo "$files one-page PDFs: ours ${t_pades}s (processor ${c_pades}s) ${m_pades} KiB; RSA limit ${limit}s + cp ${t_cp}s"
awk -v a="$t_pades" -v l="$limit" -v c="$t_cp" -v m="$m_pades" -v p="$c_pades" 'BEGIN{printf "  ours / (RSA limit + cp) %.2f, processor time / 2 / (RSA limit + cp) %.2f (target <= 1.5), peak %.1f MiB\n", a/(l+c), p/2/(l+c), m/1024}'

if [ "$many" -gt 0 ]; then
  make_inputs many "$many"
  read -r t_many m_many _ < <(batch cades "$work/many.list")
  echo "$many x 10 KB CAdES: ours ${t_many}s, peak $(awk -v m="$m_many" 'BEGIN{printf "%.1f", m/1024}') MiB (target <= 64)"
fi
