#!/usr/bin/env bash
# Formats the tree's C and C++ sources with clang-format and the project's .clang-format, or with
# --check only lists the files that are not formatted (and fails if there are any). Both use the
# same pinned clang-format, which scripts/install-deps.sh installs, so that every machine formats
# alike.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format-16}
if ! command -v "$clang_format" >/dev/null; then
  echo "format: $clang_format is missing: run scripts/install-deps.sh (or make deps)" >&2
  exit 2
fi
mapfile -t files < <(git ls-files -- lib targets applications platform host tests bench \
  | grep -E '\.(c|cc|cpp|h|hpp)$')
if [ "${1:-}" != "--check" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$clang_format" -i
  exit 0
fi
bad=()
for file in "${files[@]}"; do
  if ! "$clang_format" --dry-run --Werror "$file" >/dev/null 2>&1; then
    bad+=("$file")
  fi
done
if [ ${#bad[@]} -ne 0 ]; then
  echo "format-check: ${#bad[@]} of ${#files[@]} files are not formatted ($clang_format):"
  printf '  %s\n' "${bad[@]}"
  echo "Run 'make format' to format them."
  exit 1
fi
echo "format-check: ${#files[@]} files formatted"
