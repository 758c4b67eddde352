#!/usr/bin/env bash
# Writes the seeds of the index parser fuzz targets: the heads of small files ffmpeg makes (RealMedia,
# ASF, FLV), each behind the four little-endian bytes of the file's size. Usage: fuzz/make_index_seeds.sh
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for pair in rm:rmvb wmv:asf flv:flv; do
    ext=${pair%%:*} name=index_parser_${pair##*:}_fuzz
    ffmpeg -v error -y -f lavfi -i testsrc=duration=1:size=160x128:rate=10 -f lavfi -i sine=duration=1 \
        -b:v 100k -b:a 64k -shortest "$work/seed.$ext" </dev/null
    mkdir -p "corpus/$name"
    python3 - "$work/seed.$ext" "corpus/$name/seed_1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(struct.pack("<I", len(data)) + data[:1500])
PY
done
