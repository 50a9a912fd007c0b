#!/usr/bin/env bash
# The examples in docs/ whose output is a figure that changes when the simulation does (counts of a campaign, a
# parser's verdict): each is run here with a build's tool and its commands and output written between its markers
# (<!-- example-NAME:begin --> and <!-- example-NAME:end -->, scripts/doc_table.sh), so the text shows what the
# commands print.
#
#   scripts/doc_examples.sh [--tool PATH]           write every example into its document
#   scripts/doc_examples.sh [--tool PATH] --check   compare only: exit 1 naming each example that differs
#
# The tool defaults to build/x64/tools/vy3310sim. The commands run in a scratch folder that sees the repository's
# scenarios/ as its own, with `vy3310sim` the tool given; what they write stays there. The tool's build folder, which
# a run's header names with its driver image, is shown as build/x64, where a reader's default build puts it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="${PWD}"

tool="build/x64/tools/vy3310sim"
check=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --tool) tool="$2"; shift ;;
    --check) check=1 ;;
    *) echo "doc_examples.sh: unknown option $1 (--tool PATH, --check)" >&2; exit 2 ;;
  esac
  shift
done
[[ -x "${tool}" ]] || { echo "doc_examples.sh: ${tool} not found; build the x64 preset first (or --tool PATH)" >&2; exit 2; }
tool="$(realpath "${tool}")"
build="$(dirname "$(dirname "${tool}")")"

# Each example: its document, its name, and the commands it shows, one to a line, as a reader would type them.
examples=(
  "docs/usage.md|rotm|vy3310sim rotm \"0 -1 0\" \"1 0 0\" \"0 0 1\""
  "docs/usage.md|shards|vy3310sim explore --scenario scenarios/default_run.toml --seeds 1..1000 --shard 1/2 --json a.json
vy3310sim explore --scenario scenarios/default_run.toml --seeds 1..1000 --shard 2/2 --json b.json
vy3310sim merge a.json b.json"
  "docs/board-engineers.md|left-measuring|vy3310sim scenario scenarios/left_measuring.toml | grep -A 1 initialize_hardware
vy3310sim scenario scenarios/default_run.toml | grep -A 1 initialize_hardware"
  "docs/board-engineers.md|mounting|vy3310sim run --virtual --seconds 20 --board scenarios/boards/tilted_chip.toml --format csv --out tilted.csv
vy3310sim mounting tilted.csv --board scenarios/boards/tilted_chip.toml"
)

work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT
mkdir "${work}/bin" "${work}/run"
ln -s "${tool}" "${work}/bin/vy3310sim"
ln -s "${root}/scenarios" "${work}/run/scenarios"

for example in "${examples[@]}"; do
  IFS='|' read -r doc name _ <<<"${example}"
  scripts/doc_table.sh --check "${doc}" "example-${name}"
done

stale=()
for example in "${examples[@]}"; do
  IFS='|' read -r doc name _ <<<"${example}"
  commands="${example#*|*|}"
  text="${work}/${name}.md"
  {
    echo '```'
    while IFS= read -r command; do
      echo "\$ ${command}"
      status=0
      (cd "${work}/run" && export PATH="${work}/bin:${PATH}" && eval "${command}") </dev/null 2>&1 |
        sed "s|${build}/|build/x64/|g" || status=$?
      # Exit 1 is a finding the example may show (a refused matrix); 2 and up is an example that no longer runs.
      if [[ ${status} -gt 1 ]]; then
        echo "doc_examples.sh: ${name}: \`${command}\` exited ${status}" >&2
        exit 1
      fi
    done <<<"${commands}"
    echo '```'
  } >"${text}"
  if [[ ${check} -eq 1 ]]; then
    current="$(awk -v b="<!-- example-${name}:begin -->" -v e="<!-- example-${name}:end -->" \
      '$0 == e { inside = 0 } inside { print } $0 == b { inside = 1 }' "${doc}")"
    [[ "${current}" == "$(cat "${text}")" ]] || stale+=("${doc}: example-${name}")
  else
    scripts/doc_table.sh "${doc}" "example-${name}" "${text}"
  fi
done
if [[ ${#stale[@]} -gt 0 ]]; then
  echo "doc_examples.sh: out of date (scripts/doc_examples.sh rewrites them): ${stale[*]}" >&2
  exit 1
fi
[[ ${check} -eq 0 ]] || echo "doc_examples.sh: every example shows what its commands print"
