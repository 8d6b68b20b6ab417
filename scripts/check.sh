#!/usr/bin/env bash
# Static checks of the tree, run by CI before the tests: every tracked C++ file formatted as
# .clang-format says, and every include pointing down the layers (scripts/check_layers.py).
# Usage: scripts/check.sh   (fix the format with: git ls-files '*.cc' '*.h' | xargs clang-format -i)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
status=0
mapfile -t files < <(git ls-files -- '*.cc' '*.h' '*.cpp' '*.hpp')
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "check: files above are not formatted; run clang-format -i on them" >&2
  status=1
fi
python3 scripts/check_layers.py "$root" || status=1
exit $status
