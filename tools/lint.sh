#!/bin/sh
# Static checks over the unit's own code, with the checked-in configurations:
#
#   tools/lint.sh format|tidy|cppcheck [BUILD_DIR]
#
# format: the tree follows .clang-format; tidy: clang-tidy (.clang-tidy) finds
# nothing, using BUILD_DIR/compile_commands.json; cppcheck: no finding beyond
# .cppcheck-suppressions.
set -eu
cd "$(dirname "$0")/.."
unit=$(git ls-files 'pacing/*.cpp' 'acquisition/*.cpp' 'link/*.cpp' 'control/*.cpp' 2>/dev/null ||
       find pacing acquisition link control -name '*.cpp')
case "$1" in
  format)
    files=$(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -name '*.cpp' -o -name '*.h')
    # shellcheck disable=SC2086
    clang-format --dry-run --Werror $files ;;
  tidy)
    # shellcheck disable=SC2086
    clang-tidy --quiet -p "${2:-build}" $unit ;;
  cppcheck)
    cppcheck --quiet --enable=all --inconclusive --std=c++20 --language=c++ --error-exitcode=1 \
      --suppressions-list=.cppcheck-suppressions -I . pacing acquisition link control ;;
  *) echo "usage: $0 format|tidy|cppcheck [BUILD_DIR]" >&2; exit 2 ;;
esac
