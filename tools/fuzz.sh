#!/bin/sh
# Builds the frame decoder's libFuzzer target with clang and runs it for a while.
#
#   tools/fuzz.sh BUILD_DIR [SECONDS]
set -eu
cd "$(dirname "$0")/.."
out=${1:?build dir}/fuzz
seconds=${2:-30}
mkdir -p "$out/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I . \
  tests/fuzz_frame_decoder.cpp monitor/frame_decoder.cpp -lz -o "$out/fuzz_frame_decoder"
# Seeds: one frame from the unit, and a frame and a half.
head -c 1024 /dev/zero > "$out/corpus/frame"
printf 'HF\014\020' >> "$out/corpus/frame"
cat "$out/corpus/frame" "$out/corpus/frame" | head -c 1542 > "$out/corpus/frame_and_a_half"
"$out/fuzz_frame_decoder" -max_total_time="$seconds" -max_len=5000 -print_final_stats=1 "$out/corpus"
