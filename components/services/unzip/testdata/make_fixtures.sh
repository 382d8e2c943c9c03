#!/bin/sh
# Archives and xz files for the unzip service's tests, made by Debian's zip,
# iconv and xz. Names in legacy code pages are written as raw bytes, as an
# archiver on a Japanese or Russian Windows would store them.
set -e
out="$1"
rm -rf "$out"
mkdir -p "$out/work"
cd "$out/work"
# Raw file-name bytes only: no Unicode path fields.
export LC_ALL=C

mkdir -p plain/sub
printf 'alpha\n' > plain/a.txt
printf 'beta beta\n' > plain/sub/b.txt
(cd plain && zip -q -X -r ../../plain.zip a.txt sub)

named() {  # folder, code page, UTF-8 names...
  folder="$1"; page="$2"; shift 2
  mkdir "$folder"
  for name in "$@"; do
    printf '%s' "$name" > "$folder/$(printf '%s.txt' "$name" | iconv -f UTF-8 -t "$page")"
  done
  (cd "$folder" && zip -q -X ../../"$folder".zip ./*)
}
named sjis SHIFT_JIS 'テスト文書' '新しい報告書' 'はじめにお読みください'
named cp866 CP866 'Документы' 'отчёт за год' 'письмо директору'

printf '0123456789' > ten.txt
printf '01234567890123456789' > twenty.txt
zip -q -X ../sizes.zip ten.txt
zip -q -X -P secret ../sizes.zip twenty.txt

seq 1 100000 > ../payload.txt
xz -9 -c ../payload.txt > ../one.xz
size=$(wc -c < ../one.xz)
head -c $((size - 12)) ../one.xz > ../truncated.xz
: > ../empty.xz

cd .. && rm -rf work
