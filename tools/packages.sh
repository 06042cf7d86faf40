# Sourced by run.sh, test.sh and the scripts in tools/ and bench/: installs the
# Debian packages a command needs, when any is missing. One `apt-get update`,
# one install; nothing at all when everything is present.

# What builds and runs the program, and nothing more: run.sh installs these.
DZ_PROGRAM_PACKAGES=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev portaudio19-dev libasound2-dev
  fonts-dejavu-core  # the window's text, on a machine with no fonts yet
  # decoding at run time (loaded by file name, not linked)
  libmpg123-0
)

# What the tests and benchmarks need besides: test.sh installs both lists.
DZ_TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  lame sox
  # the paced test sound card: a JACK server, its recorder, and ALSA's JACK
  # plugin (which the program itself never needs)
  jackd2 jack-capture libasound2-plugins
  xvfb xauth
  locales  # its de_DE sources: the tests compile a comma locale when none is installed
  binutils-mingw-w64-x86-64
)

dz_missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || printf '%s\n' "$p"
  done
}

# dz_ensure_packages PACKAGE...: installs those of the packages named that are
# missing.
dz_ensure_packages() {
  local missing
  missing=$(dz_missing_packages "$@")
  [ -z "$missing" ] && return 0
  echo "Installing missing packages:" $missing
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
}
