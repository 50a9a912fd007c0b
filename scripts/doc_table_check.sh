#!/usr/bin/env bash
# Checks scripts/doc_table.sh, which the measuring scripts use to write their tables into docs/: the block between
# the markers is replaced and every other byte kept; each refusal exits 2 with its reason and leaves the document
# and its folder exactly as they were.
#
#   scripts/doc_table_check.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
tool="${PWD}/scripts/doc_table.sh"
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT
failures=0
fail() {
  echo "doc_table_check: FAIL: $*" >&2
  failures=$((failures + 1))
}

# A document with text before, inside and after the block, trailing spaces and no newline at its end (the
# backquotes are the document's own).
# shellcheck disable=SC2016
doc_text='# Figures

Prose above.  
<!-- t:begin -->
| old | table |
<!-- t:end -->

Prose below, which names `<!-- t:begin -->` inside a line.
last line, no newline'
# shellcheck disable=SC2016
expected_text='# Figures

Prose above.  
<!-- t:begin -->
| a | b |
|---|---|
<!-- t:end -->

Prose below, which names `<!-- t:begin -->` inside a line.
last line, no newline'

# --- Writing -------------------------------------------------------------------------------------------------------
cd "${work}"
printf '%s' "${doc_text}" >doc.md
chmod 640 doc.md
printf '| a | b |\n|---|---|' >table.txt # no newline at its end: the end marker still gets its own line
"${tool}" doc.md t table.txt 2>/dev/null || fail "a well-formed write exited $?"
printf '%s' "${expected_text}" >expected.md
cmp -s doc.md expected.md || fail "the written document differs from the expected one: $(diff expected.md doc.md | head -5)"
[[ "$(stat -c %a doc.md)" == 640 ]] || fail "the document's mode became $(stat -c %a doc.md), not 640"
# A second write replaces the whole block, not only its first lines.
printf 'one line\n' >short.txt
"${tool}" doc.md t short.txt 2>/dev/null || fail "a second write exited $?"
printf '%s' "${expected_text/$'| a | b |\n|---|---|'/one line}" >expected2.md
cmp -s doc.md expected2.md || fail "the second write left: $(diff expected2.md doc.md | head -5)"
# A symbolic link: its target is rewritten, the link stays a link.
mkdir real
printf '%s' "${doc_text}" >real/target.md
ln -s real/target.md link.md
"${tool}" link.md t table.txt 2>/dev/null || fail "a write through a symbolic link exited $?"
[[ -L link.md ]] || fail "the symbolic link was replaced by a file"
cmp -s real/target.md expected.md || fail "the link's target was not rewritten"
"${tool}" --check doc.md t || fail "--check refused a document with both markers"
leftovers="$(find . -name '.*doc_table-*')"
[[ -z "${leftovers}" ]] || fail "temporary files left: ${leftovers}"

# --- Refusals: exit 2, the reason named, the document and its folder untouched ---------------------------------------
# name | document text (\n between lines) | marker name | text file | a part of the expected message
refusals=(
  "no begin marker|a\n<!-- t:end -->\n|t|table.txt|needs the line '<!-- t:begin -->' once, found it 0 times"
  "no end marker|a\n<!-- t:begin -->\nb\n|t|table.txt|needs the line '<!-- t:end -->' once, found it 0 times"
  "begin twice|<!-- t:begin -->\n<!-- t:begin -->\n<!-- t:end -->\n|t|table.txt|found it 2 times (lines 1 2)"
  "end before begin|<!-- t:end -->\nx\n<!-- t:begin -->\n|t|table.txt|(line 1) comes before '<!-- t:begin -->' (line 3)"
  "marker of another name|<!-- u:begin -->\n<!-- u:end -->\n|t|table.txt|'<!-- t:begin -->' once, found it 0 times"
  "marker not alone on its line| <!-- t:begin -->\n<!-- t:end -->\n|t|table.txt|'<!-- t:begin -->' once, found it 0 times"
  "empty text|<!-- t:begin -->\n<!-- t:end -->\n|t|empty.txt|empty.txt: empty"
  "text holding a marker|<!-- t:begin -->\n<!-- t:end -->\n|t|marked.txt|holds a 't' marker line itself"
  "text missing|<!-- t:begin -->\n<!-- t:end -->\n|t|absent.txt|absent.txt: no such file"
  "bad marker name|<!-- t:begin -->\n<!-- t:end -->\n|T x|table.txt|a marker name is lower-case"
)
: >empty.txt
printf 'row\n<!-- t:end -->\n' >marked.txt
for row in "${refusals[@]}"; do
  IFS='|' read -r case_name case_doc case_marker case_text case_message <<<"${row}"
  [[ -n "${case_message}" ]] || { fail "${case_name}: the row has no expected message"; continue; }
  printf '%b' "${case_doc}" >case.md
  cp case.md case.before
  listing_before="$(ls -A)"
  status=0
  message="$("${tool}" case.md "${case_marker}" "${case_text}" 2>&1)" || status=$?
  [[ ${status} -eq 2 ]] || fail "${case_name}: exit ${status}, not 2"
  [[ "${message}" == *"${case_message}"* ]] || fail "${case_name}: message '${message}' lacks '${case_message}'"
  cmp -s case.md case.before || fail "${case_name}: the document was changed"
  [[ "$(ls -A)" == "${listing_before}" ]] || fail "${case_name}: the folder changed: $(ls -A)"
  if [[ "${case_text}" == table.txt ]]; then
    status=0
    "${tool}" --check case.md "${case_marker}" 2>/dev/null || status=$?
    [[ ${status} -eq 2 ]] || fail "${case_name}: --check exited ${status}, not 2"
  fi
done
# Documents that cannot be written to.
mkdir folder.md
printf '<!-- t:begin -->\n<!-- t:end -->\n' >readonly.md
chmod 444 readonly.md
unwritable=(absent.md folder.md)
# Root may write any file; a read-only document is refused only for others.
[[ "$(id -u)" -eq 0 ]] || unwritable+=(readonly.md)
for bad in "${unwritable[@]}"; do
  status=0
  message="$("${tool}" "${bad}" t table.txt 2>&1)" || status=$?
  [[ ${status} -eq 2 ]] || fail "${bad}: exit ${status}, not 2"
  [[ "${message}" == *"${bad}"* ]] || fail "${bad}: the message '${message}' does not name the document"
done
[[ "$(id -u)" -eq 0 || "$(cat readonly.md)" == $'<!-- t:begin -->\n<!-- t:end -->' ]] ||
  fail "a read-only document was rewritten"

if [[ ${failures} -gt 0 ]]; then
  echo "doc_table_check: ${failures} failure(s)" >&2
  exit 1
fi
echo "doc_table_check: PASS"
