#!/usr/bin/env bash
# Writes a generated block (a table of figures and the lines that say how it was made) into a document, between its
# two marker lines, and leaves every other byte of the document as it was:
#
#   <!-- NAME:begin -->
#   ... replaced by the lines of TEXT ...
#   <!-- NAME:end -->
#
#   scripts/doc_table.sh DOC NAME TEXT     write TEXT's lines between DOC's NAME markers
#   scripts/doc_table.sh --check DOC NAME  only check that DOC has them (a script that measures for minutes checks
#                                          first, so that a missing marker does not cost the measurement)
#
# Refused, with exit code 2 and DOC untouched: a DOC that is not a writable regular file, a NAME marker missing,
# given twice or with the end before the begin, and an empty TEXT or one that holds a marker line itself. The new
# document is written beside DOC under a hidden name and renamed over it only once complete (a symbolic link is
# followed: its target is rewritten, the link kept).
set -euo pipefail

fail() {
  echo "doc_table: $*" >&2
  exit 2
}

check_only=0
if [[ "${1:-}" == --check ]]; then
  check_only=1
  shift
  [[ $# -eq 2 ]] || fail "usage: doc_table.sh --check DOC NAME"
else
  [[ $# -eq 3 ]] || fail "usage: doc_table.sh DOC NAME TEXT (or --check DOC NAME)"
fi
doc="$1" name="$2" text="${3:-}"

[[ "${name}" =~ ^[a-z0-9][a-z0-9-]*$ ]] || fail "${name}: a marker name is lower-case letters, digits and dashes"
[[ -e "${doc}" ]] || fail "${doc}: no such file"
doc="$(realpath "${doc}")"
[[ -f "${doc}" ]] || fail "${doc}: not a regular file"
[[ -r "${doc}" && -w "${doc}" ]] || fail "${doc}: not readable and writable"

begin="<!-- ${name}:begin -->"
end="<!-- ${name}:end -->"
# The line numbers of the lines that are exactly MARKER.
lines_of() { grep -nxF -- "$1" "$2" | cut -d: -f1 || true; }
mapfile -t begins < <(lines_of "${begin}" "${doc}")
mapfile -t ends < <(lines_of "${end}" "${doc}")
[[ ${#begins[@]} -eq 1 ]] ||
  fail "${doc}: needs the line '${begin}' once, found it ${#begins[@]} times${begins[*]:+ (lines ${begins[*]})}"
[[ ${#ends[@]} -eq 1 ]] ||
  fail "${doc}: needs the line '${end}' once, found it ${#ends[@]} times${ends[*]:+ (lines ${ends[*]})}"
((begins[0] < ends[0])) || fail "${doc}: '${end}' (line ${ends[0]}) comes before '${begin}' (line ${begins[0]})"
[[ ${check_only} -eq 1 ]] && exit 0

[[ -f "${text}" ]] || fail "${text}: no such file (the generated text)"
[[ -s "${text}" ]] || fail "${text}: empty; ${doc} left as it was"
if grep -qxF -e "${begin}" -e "${end}" -- "${text}"; then
  fail "${text}: holds a '${name}' marker line itself; ${doc} left as it was"
fi

temporary="$(mktemp "$(dirname "${doc}")/.$(basename "${doc}").doc_table-XXXXXX")"
trap 'rm -f "${temporary}"' EXIT
{
  head -n "${begins[0]}" "${doc}"
  cat "${text}"
  # A text whose last line has no newline gets one, so the end marker stays on a line of its own.
  [[ -z "$(tail -c 1 "${text}")" ]] || echo
  tail -n "+${ends[0]}" "${doc}"
} >"${temporary}"
chmod --reference="${doc}" "${temporary}"
mv -f "${temporary}" "${doc}"
trap - EXIT
echo "doc_table: ${name} written into ${doc} ($(wc -l <"${text}") lines)" >&2
