#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine, once.
# Idempotent: a machine that already has everything returns at once.
set -euo pipefail

need_i386=0
dpkg --print-foreign-architectures | grep -qx i386 || need_i386=1

packages=(
  build-essential cmake make g++-multilib gcc-multilib
  googletest
  libbenchmark-dev libbenchmark-dev:i386
  libmbedtls-dev:i386
  nlohmann-json3-dev libcli11-dev
  python3 python3-pil tmux qemu-user
  dpkg-dev iproute2 iputils-ping
  clang-format-16 socat
  nodejs openssl
  libssl-dev curl
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  libqrencode-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# npm comes with some Node.js packages and separately with others: ask for Debian's only if missing.
command -v npm > /dev/null 2>&1 || missing+=(npm)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

# The simulation is a 32-bit (i386) program. Where the kernel runs no 32-bit code natively, the
# kernel's binfmt_misc hands i386 programs to qemu's user-mode emulator, so that they run like
# any other program (CTest, death tests that re-execute themselves, vyxel-sim itself).
ensure_i386_exec() {
  local probe
  probe=$(mktemp -d)
  printf 'int main(void) { return 0; }\n' > "$probe/p.c"
  if ! gcc -m32 "$probe/p.c" -o "$probe/p" 2>/dev/null; then
    rm -rf "$probe"
    return 0
  fi
  if ! "$probe/p" 2>/dev/null; then
    if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
      $SUDO mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    fi
    if [ ! -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
      echo "install-deps: running i386 programs through qemu-i386 (binfmt_misc)"
      printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' \
        | $SUDO tee /proc/sys/fs/binfmt_misc/register > /dev/null
    fi
    "$probe/p" || { echo "install-deps: cannot run 32-bit programs on this machine" >&2; rm -rf "$probe"; exit 1; }
  fi
  rm -rf "$probe"
}

if [ "$need_i386" = 0 ] && [ ${#missing[@]} -eq 0 ]; then
  ensure_i386_exec
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
if [ "$need_i386" = 1 ]; then
  $SUDO dpkg --add-architecture i386
fi
echo "install-deps: installing ${missing[*]:-(i386 architecture)}"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
ensure_i386_exec
