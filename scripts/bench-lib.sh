# bench-lib.sh: what the whole-command benchmark scripts share; sourced, with $work set to the
# scripts' working folder.

# measure CMD...: runs CMD three times under /usr/bin/time -v and prints "seconds kibibytes": the
# best elapsed time and the largest maximum resident size.
measure() {
  local best_t="" best_m=""
  for _ in 1 2 3; do
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>&1 || true
    local t m
    t=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); s=0; for(i=1;i<=n;i++) s=s*60+a[i]; print s}' "$work/time.txt")
    m=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    if [ -z "$best_t" ] || awk -v a="$t" -v b="$best_t" 'BEGIN{exit !(a<b)}'; then best_t=$t; fi
    if [ -z "$best_m" ] || [ "$m" -gt "$best_m" ]; then best_m=$m; fi
  done
  echo "$best_t $best_m"
}

# make_big_pdf OUT: a PDF written by ghostscript, pages of incompressible image data until the
# file passes 50 MB (kept when it exists).
make_big_pdf() {
  [ -f "$1" ] && return
  cat >"$work/big.ps" <<'PS'
%!PS
/rnd { rand 255 and } def
1 1 260 { pop
  gsave 36 36 translate 520 770 scale
  256 256 8 [256 0 0 256 0 0] { 768 string dup length 1 sub 0 exch 1 exch { 1 index exch rnd put } for } false 3 colorimage
  grestore showpage } for
PS
  gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -dCompatibilityLevel=1.4 -dAutoFilterColorImages=false \
    -dColorImageFilter=/FlateEncode -dEncodeColorImages=true -sOutputFile="$1" "$work/big.ps"
}
