# Shared by the scripts: installs the Debian packages the build needs.
PN_PACKAGES=(build-essential cmake pkg-config googletest libgtest-dev libgmock-dev
             libbenchmark-dev libssl-dev zlib1g-dev liblzo2-dev libpcre3-dev
             librapidxml-dev libxml2-dev libacl1-dev acl ccache ninja-build
             python3 openssl)

install_missing() {
  local missing=()
  for p in "${PN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}
