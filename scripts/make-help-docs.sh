#!/usr/bin/env bash
# Writes the manual pages kelmsign.1 and kelmsigner.1 and the bash completion for kelmsign into
# OUTDIR, from the help texts of the kelmsign program given: the manual prints every command's
# --help, and the completion offers each command's options as its usage lists them, so neither
# can drift from the program. Run at build time (CMakeLists.txt) and by the package check.
#   scripts/make-help-docs.sh KELMSIGN OUTDIR
set -euo pipefail
kelmsign=$1
out=$2
mkdir -p "$out"

version=$("$kelmsign" --version | awk '{ print $2 }')
commands=$("$kelmsign" --help | sed -n 's/^Commands: //p')
[ -n "$version" ] && [ -n "$commands" ] || {
  echo "make-help-docs: no version or command list from $kelmsign" >&2
  exit 1
}

# roff escapes: backslashes and minus signs, a leading dot or quote that would read as a request,
# and `name` shown in bold.
roff() {
  sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/" \
    -e 's/`\([^`]*\)`/\\fB\1\\fR/g'
}

# The usage block of a command's --help (its lines after "Usage:", up to the first blank line;
# awk reads to the end, since a program cut off by a closed pipe fails the pipeline)
# and the explanation after it, one paragraph per blank-line-separated block.
usage_of() { "$kelmsign" "$1" --help | awk 'NR > 1 && /^$/ { done = 1 } NR > 1 && !done { sub(/^  /, ""); print }'; }
text_of() { "$kelmsign" "$1" --help | awk 'p { print } !p && /^$/ { p = 1 }'; }

{
  echo ".TH KELMSIGN 1 \"\" \"KelmSigner $version\" \"User Commands\""
  echo ".SH NAME"
  echo "kelmsign \\- sign files with XAdES, CAdES or PAdES signatures and verify them"
  echo ".SH SYNOPSIS"
  echo ".nf"
  "$kelmsign" --help | awk 'NR > 1 && /^$/ { done = 1 } NR > 1 && !done { sub(/^  /, ""); print }' | roff
  echo ".fi"
  echo ".SH DESCRIPTION"
  echo "\\fBkelmsign\\fR signs one file with an advanced electronic signature (XAdES for XML, CAdES"
  echo "for any file, PAdES for PDF) with a key from PEM files, a PKCS#12 file or a PKCS#11 token,"
  echo "makes keys, certificate requests and certificates, and verifies signatures."
  echo "Each command is described below as \\fBkelmsign\\fR \\fIcommand\\fR \\fB\\-\\-help\\fR prints it."
  echo ".SH COMMANDS"
  for c in $commands; do
    echo ".SS $c"
    echo ".nf"
    usage_of "$c" | roff
    echo ".fi"
    text_of "$c" | roff | awk '/^$/ { print ".PP"; next } { print }' | sed '1i .PP'
  done
  echo ".SH EXIT STATUS"
  echo "0 when the command was done, 1 when it failed (with one line on standard error starting"
  echo "with \"kelmsign: \"), 2 for a usage error."
  echo ".SH SEE ALSO"
  echo ".BR kelmsigner (1)"
} >"$out/kelmsign.1"

{
  echo ".TH KELMSIGNER 1 \"\" \"KelmSigner $version\" \"User Commands\""
  echo ".SH NAME"
  echo "kelmsigner \\- sign files with XAdES, CAdES or PAdES signatures in a window"
  echo ".SH SYNOPSIS"
  echo ".B kelmsigner"
  echo ".SH DESCRIPTION"
  echo "\\fBkelmsigner\\fR is the window of \\fBkelmsign\\fR(1): choose a key source (a PEM key and"
  echo "certificate, a PKCS#12 file or a PKCS#11 module with its PIN), the file to sign, the signed"
  echo "file's name, the standard and its options, and press Generate. Verify shows the report of"
  echo "\\fBkelmsign verify\\fR for a signed file chosen or dropped on it."
  echo ".PP"
  echo "It takes the options of every Qt program (for example \\fB\\-platform\\fR)."
  echo ".SH SEE ALSO"
  echo ".BR kelmsign (1)"
} >"$out/kelmsigner.1"

# The completion: for each command, the options its usage names and, for an option that takes a
# value, what to offer: the listed choices (a|b|c), files, folders or environment variables.
{
  echo "# bash completion for kelmsign $version (made from its --help texts)"
  echo "_kelmsign() {"
  echo "  local cur prev words cword"
  echo "  _init_completion || return"
  echo "  if [ \"\$cword\" -eq 1 ]; then"
  echo "    mapfile -t COMPREPLY < <(compgen -W \"$commands --help --version\" -- \"\$cur\")"
  echo "    return"
  echo "  fi"
  echo "  local opts=\"\""
  echo "  case \"\${words[1]}\" in"
  for c in $commands; do
    echo "  $c)"
    echo "    case \"\$prev\" in"
    opts=""
    while read -r opt value; do
      opts="$opts $opt"
      case "$value" in
      "") continue ;;
      *"|"*) action="mapfile -t COMPREPLY < <(compgen -W \"${value//|/ }\" -- \"\$cur\")" ;;
      DIR) action="_filedir -d" ;;
      FILE | KEY | CERT | REQ | SIGNED) action="_filedir" ;;
      VAR) action="mapfile -t COMPREPLY < <(compgen -e -- \"\$cur\")" ;;
      *) action=":" ;;
      esac
      echo "    $opt) $action; return ;;"
    done < <(usage_of "$c" | grep -oE -- '--[a-z0-9-]+( [A-Z]+| [a-z0-9-]+(\|[a-z0-9-]+)+)?' |
      sort -u -k1,1)
    echo "    esac"
    echo "    opts=\"${opts# } --help\""
    echo "    ;;"
  done
  echo "  esac"
  echo "  mapfile -t COMPREPLY < <(compgen -W \"\$opts\" -- \"\$cur\")"
  echo "} &&"
  echo "  complete -F _kelmsign kelmsign"
} >"$out/kelmsign"
