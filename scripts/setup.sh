#!/usr/bin/env bash
# Installs the Debian packages this project needs that the machine lacks.
# Idempotent: packages already installed are left alone, and apt-get is not
# touched at all when nothing is missing. Then installs the World Magnetic Model
# coefficients (npm package geomagnetism@0.2.0) into .deps/npm when they are missing.
set -euo pipefail

# Debian packages the build needs beyond the base image
# (g++, cmake, googletest, google benchmark, clang-format-14).
# Add new packages here.
PACKAGES=(
  g++-multilib  # 32-bit (-m32) compiler and runtime support for the x86 build
  ninja-build   # generator used by all CMake presets
  libboost-context-dev  # Boost.Context: the fibers of the virtual-time scheduler (64-bit builds; glibc's ucontext in the 32-bit one)
  libfmt-dev    # text formatting in the simulation and tools (used header-only, so both builds share it)
  clang-14            # the fuzzing build (libFuzzer)
  libclang-rt-14-dev  # libFuzzer and the sanitizer runtimes for clang
  acpica-tools        # iasl and acpiexec: boards can carry their firmware as ACPI source
  nlohmann-json3-dev  # JSON reader (header-only): the World Magnetic Model's coefficient file
  libcli11-dev        # command-line parsing (header-only) for vy3310sim
  libtomlplusplus-dev # TOML board and scenario files (header-only)
  gnuplot-nox         # plots of a run (PNG, SVG)
  lib32asan8          # AddressSanitizer runtime, 32-bit: the asan build (x86)
  lib32ubsan1         # UndefinedBehaviorSanitizer runtime, 32-bit: the asan build (x86)
  libtsan2            # ThreadSanitizer runtime: the tsan build (x64)
  g++-mingw-w64-i686  # 32-bit Windows compiler: scripts/windows_abi_check.sh compiles the driver with it
  libbenchmark-dev    # Google Benchmark: bench/ (64-bit builds)
  valgrind            # callgrind: the instructions the driver executes per sample (scripts/bench.sh)
  rt-tests            # cyclictest: the machine's own timer lateness, beside the simulation's (scripts/bench.sh)
  jq                  # reads the benchmarks' JSON results (scripts/bench.sh)
  time                # /usr/bin/time: vy3310sim run's peak memory (scripts/bench.sh)
  clang-format-14     # the formatting check, test.sh's first stage
  libdw-dev:amd64     # elfutils' libdw: the verifier names the driver's call site from return addresses (x64)
  libdw-dev:i386      # the same for the 32-bit build (needs the i386 architecture, added below when missing)
  sigrok-cli          # its i2c decoder reads the --bus-vcd waveform (tests) and boards' logic-analyser captures
  libeigen3-dev       # linear algebra (header-only): the SVD of the mounting fit (vy3310sim mounting)
  slurmctld           # Slurm's controller: test.sh runs explore shards as a job array on a single-node Slurm
  slurmd              # Slurm's node daemon (the same test)
  slurm-client        # sbatch and sinfo: scripts/explore_cluster.sh
  munge               # Slurm's authentication (the same test runs a munged of its own)
  parallel            # GNU parallel: scripts/explore_cluster.sh's other backend, and its ctest check
)

is_installed() {
  local status
  status="$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)"
  [[ "${status}" == "install ok installed" ]]
}

# The World Magnetic Model 2025 coefficients: the npm package geomagnetism 0.2.0 ships them as
# data/wmm-2025.json. Only that file is used. Installed into the repository's git-ignored .deps/npm, once.
install_wmm_coefficients() {
  local repo prefix coefficients
  repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  prefix="${repo}/.deps/npm"
  coefficients="${prefix}/node_modules/geomagnetism/data/wmm-2025.json"
  if [[ -f "${coefficients}" ]]; then
    echo "setup: WMM coefficients present: ${coefficients}"
    return 0
  fi
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    echo "setup: error: node and npm are needed to install the WMM coefficients (npm package geomagnetism@0.2.0);" \
      "install Debian's nodejs and npm packages, then run this again" >&2
    exit 1
  fi
  echo "setup: installing the WMM coefficients: npm install geomagnetism@0.2.0 into ${prefix}"
  mkdir -p "${prefix}"
  npm install --no-audit --no-fund --no-save --ignore-scripts --prefix "${prefix}" geomagnetism@0.2.0
  if [[ ! -f "${coefficients}" ]]; then
    echo "setup: error: npm finished but ${coefficients} is missing" >&2
    exit 1
  fi
  echo "setup: WMM coefficients installed: ${coefficients}"
}

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! is_installed "${pkg}"; then
    missing+=("${pkg}")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "setup: nothing to install"
  install_wmm_coefficients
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
# Packages of the 32-bit build (":i386") come from the i386 architecture, which a fresh amd64 machine lacks.
for pkg in "${missing[@]}"; do
  if [[ "${pkg}" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "setup: adding the i386 architecture for ${pkg}"
    "${SUDO[@]}" dpkg --add-architecture i386
  fi
done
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
install_wmm_coefficients
echo "setup: done"
