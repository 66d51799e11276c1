#!/usr/bin/env bash
# Checks that every tracked C and C++ file is formatted as .clang-format says.
# Usage: scripts/check-format.sh          lists the files that differ; exits 1 if any do
#        scripts/check-format.sh --fix    formats them in place
# Uses clang-format 19, which Debian 12 and Debian 13 both ship: other versions place a few
# lines differently, so every release gives the same verdict.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=false
case "${1:-}" in
  "") ;;
  --fix) fix=true ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac

format=
for candidate in clang-format-19; do
  if command -v "$candidate" >/dev/null; then format=$candidate; break; fi
done
if [[ -z "$format" ]]; then
  echo "clang-format is not installed: scripts/install-deps.sh test installs it." >&2
  exit 2
fi

folders=()
for folder in src tests bench fuzz tools; do
  [[ -d "$folder" ]] && folders+=("$folder")
done
mapfile -t files < <(git ls-files -- "${folders[@]/%//*.h}" "${folders[@]/%//*.cpp}" "${folders[@]/%//*.c}")
[[ ${#files[@]} -eq 0 ]] && exit 0

if $fix; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$format" -i --style=file
  echo "Formatted ${#files[@]} files with $format."
  exit 0
fi

# One file per call, so that each one that differs is named once.
mapfile -t differing < <(printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -I{} \
  sh -c '"$0" --dry-run -Werror --style=file "$1" >/dev/null 2>&1 || echo "$1"' "$format" {} | sort)
if [[ ${#differing[@]} -eq 0 ]]; then
  echo "All ${#files[@]} C and C++ files are formatted ($format)."
  exit 0
fi
echo "${#differing[@]} of ${#files[@]} files differ from .clang-format ($format):"
printf '  %s\n' "${differing[@]}"
echo "See a file's changes with: $format --style=file FILE | diff -u FILE -"
echo "Fix them all with: scripts/check-format.sh --fix"
exit 1
