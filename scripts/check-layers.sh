#!/usr/bin/env bash
# Fails when an include in src/ runs upward: a folder may include only itself and the folders its
# kelm_library declares in CMakeLists.txt, with theirs in turn. Each library must be declared after
# the ones it uses, so the declarations are the layer order. Prints one line per offending include.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=()
order=()
status=0

# kelm_library(name dep...) on one line each, comments aside.
while read -r name deps; do
  reach=" $name "
  for dep in $deps; do
    if [ -z "${allowed[$dep]+set}" ]; then
      echo "CMakeLists.txt: kelm_library($name) uses $dep, which is not declared before it"
      status=1
      continue
    fi
    reach+="${allowed[$dep]} "
  done
  allowed[$name]="$reach"
  order+=("$name")
done < <(sed -n 's/^[[:space:]]*kelm_library(\([^)]*\)).*/\1/p' CMakeLists.txt)

# The folders Folder may include, in declaration order.
uses() {
  local lib out=""
  for lib in "${order[@]}"; do
    if [[ "${allowed[$1]}" == *" $lib "* ]]; then
      out+=" $lib"
    fi
  done
  echo "$out"
}

if [ "${#order[@]}" -eq 0 ]; then
  echo "CMakeLists.txt: no kelm_library declarations found"
  exit 1
fi

for dir in src/*/; do
  folder=$(basename "$dir")
  if [ -z "${allowed[$folder]+set}" ]; then
    echo "src/$folder: not declared as a kelm_library in CMakeLists.txt"
    status=1
    continue
  fi
  while IFS=: read -r file line text; do
    [[ "$text" =~ include[[:space:]]*\"([^/\"]+)/[^\"]*\" ]] || continue
    target=${BASH_REMATCH[1]}
    include=${BASH_REMATCH[0]}
    if [ -z "${allowed[$target]+set}" ]; then
      # Not one of our folders (a system or third-party path).
      continue
    fi
    if [[ "${allowed[$folder]}" != *" $target "* ]]; then
      echo "$file:$line: #$include runs upward ($folder may use only:$(uses "$folder"))"
      status=1
    fi
  done < <(grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "src/$folder" || true)
done

if [ "$status" -eq 0 ]; then
  echo "layers: ${order[*]}: no include runs upward"
fi
exit "$status"
