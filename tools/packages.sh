# Sourced by run.sh and test.sh: installs the Debian packages the build and the
# tests need, when any is missing. One `apt-get update`, one install; nothing at
# all when everything is present.

DZ_PACKAGES=(
  # build
  g++ cmake ninja-build pkg-config
  qt6-base-dev portaudio19-dev libasound2-dev
  # decoding at run time (loaded by file name, not linked)
  libmpg123-0
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  lame sox
  jackd2 jack-capture libasound2-plugins
  xvfb xauth fonts-dejavu-core
  locales  # its de_DE sources: the tests compile a comma locale when none is installed
  binutils-mingw-w64-x86-64
)

dz_missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || printf '%s\n' "$p"
  done
}

dz_ensure_packages() {
  local missing
  missing=$(dz_missing_packages "${DZ_PACKAGES[@]}")
  [ -z "$missing" ] && return 0
  echo "Installing missing packages:" $missing
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
}
