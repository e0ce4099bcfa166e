# The Debian packages Quellport builds, runs and tests with; sourced by the other scripts.
QP_BUILD_PACKAGES="g++ make cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev"
QP_TEST_PACKAGES="python3 curl iproute2"

# Installs whatever of the named packages is missing. As root it runs apt-get; as another user
# it prints the line to run and fails.
qp_install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Run this first:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}
QP_TEST_PACKAGES="$QP_TEST_PACKAGES tinyproxy openssl wrk"
QP_TEST_PACKAGES="$QP_TEST_PACKAGES python3-aiosmtpd python3-pyftpdlib socat"
QP_TEST_PACKAGES="$QP_TEST_PACKAGES lftp"
QP_BUILD_PACKAGES="$QP_BUILD_PACKAGES qt6-base-dev qt6-svg-dev"
QP_TEST_PACKAGES="$QP_TEST_PACKAGES xvfb xauth fonts-dejavu-core"
QP_TEST_PACKAGES="$QP_TEST_PACKAGES chromium squid nginx-light"
QP_TEST_PACKAGES="$QP_TEST_PACKAGES tzdata"
QP_TEST_PACKAGES="$QP_TEST_PACKAGES clang libclang-rt-14-dev"
QP_BUILD_PACKAGES="$QP_BUILD_PACKAGES libsodium-dev"
QP_TEST_PACKAGES="$QP_TEST_PACKAGES wget python3-requests"
# SOCKS, DNS and PNA tests: dig and two dnsmasq name servers (the binary only: no system
# service); the SOCKS and DNS benchmarks' peers.
QP_TEST_PACKAGES="$QP_TEST_PACKAGES bind9-dnsutils dnsmasq-base dante-server microsocks dnsperf"
# Hours, weekdays and day files on a clock the tests set (libfaketime).
QP_TEST_PACKAGES="$QP_TEST_PACKAGES faketime"
QP_TEST_PACKAGES="$QP_TEST_PACKAGES dpkg-dev debhelper lintian desktop-file-utils systemd man-db binutils"
# The FTP gateway's tests: vsftpd as a second real FTP server (the tests start the binary on an
# unprivileged port of 127.0.0.x under a configuration file of their own; its system service
# is never used), wget with ftp_proxy as a second client.
QP_TEST_PACKAGES="$QP_TEST_PACKAGES vsftpd wget"
# The statistics window's printing tests read the PDF back (pdftotext, pdfinfo) and render a
# page for the build's artifacts (pdftoppm).
QP_TEST_PACKAGES="$QP_TEST_PACKAGES poppler-utils"
# The per-request cost benchmark counts system calls with perf (strace for the breakdown).
QP_TEST_PACKAGES="$QP_TEST_PACKAGES linux-perf strace"
