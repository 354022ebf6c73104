#!/usr/bin/env bash
# Every ELF file of the bundle carries only $ORIGIN-relative run paths, and a copy of the
# bundle elsewhere finds its own libraries, not the ones in the build folder.
set -euo pipefail
bundle=${1:?bundle path}
[[ -d "$bundle/Contents/MacOS" ]] || { echo "no bundle at $bundle"; exit 1; }

failures=0
elf_count=0
while IFS= read -r -d '' file; do
  [[ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')" == "7f454c46" ]] || continue
  elf_count=$((elf_count + 1))
  while IFS= read -r line; do
    paths=${line#*[}
    paths=${paths%]*}
    IFS=: read -r -a entries <<<"$paths"
    for entry in "${entries[@]}"; do
      if [[ "$entry" != '$ORIGIN' && "$entry" != '$ORIGIN/'* ]]; then
        echo "FAIL: ${file#"$bundle"/} has run path entry '$entry'"
        failures=$((failures + 1))
      fi
    done
  done < <(readelf -d "$file" | grep -E '\((RUNPATH|RPATH)\)' || true)
done < <(find "$bundle" -type f -print0)

if ((elf_count < 3)); then
  echo "FAIL: only $elf_count ELF files found in $bundle"
  exit 1
fi

copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
mkdir -p "$copy/Moved.app/Contents"
cp -a "$bundle/Contents/MacOS" "$bundle/Contents/Frameworks" "$copy/Moved.app/Contents/"
for file in "$copy/Moved.app/Contents/MacOS/Quorvane" "$copy/Moved.app/Contents/Frameworks/"*.so; do
  while IFS= read -r line; do
    case "$line" in
      *"not found"*)
        echo "FAIL: ${file#"$copy"/}: $line"
        failures=$((failures + 1)) ;;
      *libqv_*"=>"*)
        resolved=${line#*=> }
        resolved=$(realpath -m "${resolved% (0x*}")
        if [[ "$resolved" != "$copy/Moved.app/Contents/Frameworks/"* ]]; then
          echo "FAIL: ${file#"$copy"/} loads $resolved from outside the copy"
          failures=$((failures + 1))
        fi ;;
    esac
  done < <(ldd "$file")
done

echo "$elf_count ELF files checked, $failures failures"
((failures == 0))
