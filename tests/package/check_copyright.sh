# Sourced by the package tests.
# check_copyright FILE LICENCE...: FILE is a machine-readable copyright file (Debian's format
# 1.0) with a paragraph for the program's own files, naming each LICENCE given; every licence it
# names has a paragraph of its own with the text or a pointer to it. Calls the test's fail().
check_copyright() {
  local file=$1 licence
  shift
  head -n 1 "$file" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$file is not in the machine-readable format"
  grep -qx 'Files: \*' "$file" || fail "$file has no paragraph for the program's own files"
  for licence in "$@"; do
    grep -qx "License: $licence" "$file" || fail "$file does not name $licence"
  done
  for licence in $(sed -n 's/^License: //p' "$file" | sort -u); do
    awk -v l="$licence" '$0 == "License: " l { getline; if ($0 ~ /^ /) found = 1 } END { exit !found }' \
      "$file" || fail "$file lacks the text of $licence"
  done
}
