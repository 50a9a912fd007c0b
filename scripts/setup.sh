#!/usr/bin/env bash
# Installs the Debian packages this project needs that the machine lacks.
# Idempotent: packages already installed are left alone, and apt-get is not
# touched at all when nothing is missing.
set -euo pipefail

# Debian packages the build needs beyond the base image
# (g++, cmake, googletest, google benchmark, clang-format-14).
# Add new packages here.
PACKAGES=(
  g++-multilib  # 32-bit (-m32) compiler and runtime support for the x86 build
  ninja-build   # generator used by all CMake presets
  libfmt-dev    # text formatting in the simulation and tools (used header-only, so both builds share it)
  clang-14            # the fuzzing build (libFuzzer)
  libclang-rt-14-dev  # libFuzzer and the sanitizer runtimes for clang
  acpica-tools        # iasl and acpiexec: boards can carry their firmware as ACPI source
)

is_installed() {
  local status
  status="$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)"
  [[ "${status}" == "install ok installed" ]]
}

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! is_installed "${pkg}"; then
    missing+=("${pkg}")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "setup: nothing to install"
  exit 0
fi

echo "setup: installing: ${missing[*]}"

if [[ "$(id -u)" -eq 0 ]]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  echo "setup: error: not root and sudo is not available; cannot install: ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends "${missing[@]}"

# Double-check that everything really is installed now.
for pkg in "${missing[@]}"; do
  if ! is_installed "${pkg}"; then
    echo "setup: error: ${pkg} is still not installed" >&2
    exit 1
  fi
done
echo "setup: done"
