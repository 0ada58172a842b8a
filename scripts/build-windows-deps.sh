#!/usr/bin/env bash
# Builds the Windows x64 rime.dll (librime 1.8.5 with boost, leveldb, yaml-cpp, marisa and OpenCC linked
# in statically) and libsodium.dll (libsodium 1.0.18) from source with the MinGW-w64 toolchain, and copies
# both into DESTDIR.
#
# Usage: scripts/build-windows-deps.sh DESTDIR
#
# The DLLs are kept in a cache outside the work tree, keyed by this script, every source archive's SHA256
# and the toolchain's versions: a second build on the same machine copies them and makes no network call.
# Sources:
# - WENDRAKE_SOURCES (default: the `shared/sources` folder beside the repository's folder) holds the
#   archives that no reachable package archive serves: librime, marisa and OpenCC (LOCAL_ARCHIVES).
# - Debian's archive serves the rest as source packages (DEBIAN_PACKAGES), fetched with apt-get through
#   private options only (the system's apt set-up stays untouched) and kept in the cache's downloads/.
# Every archive is checked against the SHA256 pinned below; the Debian ones were taken from the signed
# Sources index, which apt-get checks again on download.
# WENDRAKE_DEPS_CACHE moves the cache; WENDRAKE_DEPS_JOBS sets the build's parallelism (default nproc).
set -euo pipefail

if [[ $# -ne 1 || -z "$1" ]]; then
  echo "usage: $0 DESTDIR" >&2
  exit 2
fi
destination="$1"
script="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
root="$(cd "$(dirname "$script")/.." && pwd)"

fail() { echo "build-windows-deps: $*" >&2; exit 1; }

# name sha256
LOCAL_ARCHIVES=(
  "librime-1.8.5.tar.gz 04a49cca2f208e3f5d9558203d80891137925a8e570fd6daab3aa2a39fa793d6"
  "marisa_0.3.1+git20250817.orig.tar.gz e9225e51992d2836372311ded03d58084d9192ba8699ae10838eab8b7b8e622f"
  "opencc_1.1.9+ds1.orig.tar.xz 2870b0af383fb47a899552713d73424ce5d5d9d7cb90e903d817eceac493c6f1"
  "opencc_1.1.9+ds1-1+deb13u1.debian.tar.xz d0599b18db74ba33a08d325438baac4ed5a65fe87de1b9dae18c387d3d4df303"
)
DEBIAN_PACKAGES=(libsodium=1.0.18-1+deb12u1 boost1.81=1.81.0-5+deb12u1 leveldb=1.23-4 yaml-cpp=0.7.0+dfsg-8
                 rapidjson=1.1.0+dfsg2-7.1)
DEBIAN_ARCHIVES=(
  "libsodium_1.0.18-1+deb12u1.dsc 2c23c57b5a9385dab5a1916014c9b5f2cdd7dadeb8a35b28c1bfb603ce7095c4"
  "libsodium_1.0.18.orig.tar.gz d59323c6b712a1519a5daf710b68f5e7fde57040845ffec53850911f10a5d4f4"
  "libsodium_1.0.18-1+deb12u1.debian.tar.xz f410474e46346b06b162defa05b1be26906aeed6cf309e3d4ebe30b4d1350733"
  "boost1.81_1.81.0-5+deb12u1.dsc bf7e89ff2cf22823eb30cdea410ace394469899e54c436426d0c15ca9503e36c"
  "boost1.81_1.81.0.orig.tar.xz 449afecf5ef98edc0a46826cde6af98d1fb95c2e92962fa8c9e3eb1e8a2928ec"
  "boost1.81_1.81.0-5+deb12u1.debian.tar.xz 22351ebdc0e9dd4eee4ffa3b3a1075b5f7bf2b28e592dd2790e612264bfeb07e"
  "leveldb_1.23-4.dsc 1eae53db8925a1d96f43673eb94c7a4f6b25b6edf283753b29fe80c1068f8173"
  "leveldb_1.23.orig.tar.gz 9a37f8a6174f09bd622bc723b55881dc541cd50747cbd08831c2a82d620f6d76"
  "leveldb_1.23-4.debian.tar.xz fd0b3772e20b6c85a9f133cc21cb1bce9015fd66e4a516576e3efef9cca8428f"
  "yaml-cpp_0.7.0+dfsg-8.dsc 94bd9098d501f91c2570c8e8cb98d46bc6de7627c30e9f94ebb39dc0cd2d65c2"
  "yaml-cpp_0.7.0+dfsg.orig.tar.xz dc63708605404e0b963e0ca3a9619d1c8270eda2839603e6fa0384e5e51e5312"
  "yaml-cpp_0.7.0+dfsg-8.debian.tar.xz d2d09d2e54215b5865d5dfd4a92ec887c261f9c19c0b2521303647505127163e"
  "rapidjson_1.1.0+dfsg2-7.1.dsc ccfe68492259b162b3eb5e96f02c7f2f33b49edbb156c500ce9df561797cc2ce"
  "rapidjson_1.1.0+dfsg2.orig.tar.gz 92aa6402743012e5f2c3db17def1ff5273df4f3ca7a8f8ed9f1041d392c14ce7"
  "rapidjson_1.1.0+dfsg2-7.1.debian.tar.xz 385fe432cccac9e9997440cab9cfd3005b2598e803af1071ac4d2c52eb178b1a"
)
DEBIAN_SOURCES_LIST="deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main"
# What the DLLs may import: Windows system DLLs only, nothing the Payload would have to carry.
SYSTEM_DLLS="advapi32.dll bcrypt.dll kernel32.dll msvcrt.dll user32.dll ws2_32.dll wsock32.dll"

CC=x86_64-w64-mingw32-gcc-posix
CXX=x86_64-w64-mingw32-g++-posix
HOST=x86_64-w64-mingw32
OBJDUMP=$HOST-objdump
for tool in "$CC" "$CXX" "$OBJDUMP" cmake ninja dpkg-source autoreconf patch; do
  command -v "$tool" >/dev/null || fail "$tool not found (scripts/install-deps.sh installs it)"
done

if [[ -z "${WENDRAKE_SOURCES:-}" ]]; then
  # In a git worktree the repository's folder is the one that holds the shared .git.
  repository="$root"
  if common="$(git -C "$root" rev-parse --path-format=absolute --git-common-dir 2>/dev/null)" &&
     [[ "$(basename "$common")" == .git ]]; then
    repository="$(dirname "$common")"
  fi
  WENDRAKE_SOURCES="$(dirname "$repository")/shared/sources"
fi
cache="${WENDRAKE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/wendrake}"
jobs="${WENDRAKE_DEPS_JOBS:-$(nproc)}"

toolchain_versions() {
  "$CC" --version | head -n 1
  "$CXX" --version | head -n 1
  dpkg-query -W -f '${Package}=${Version}\n' gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix \
    mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 2>/dev/null || true
  cmake --version | head -n 1
}
# The patches applied to the sources (below) belong to the key as the script does.
patches="$root/scripts/patches"
key="$( { sha256sum < "$script"; sha256sum < "$patches/librime-shared-user-db.patch"; printf '%s\n' "${LOCAL_ARCHIVES[@]}" "${DEBIAN_ARCHIVES[@]}"; toolchain_versions; } |
        sha256sum | cut -c1-16)"
out="$cache/windows-deps/$key"

install_dlls() {
  mkdir -p "$destination"
  cp "$out/rime.dll" "$out/libsodium.dll" "$destination/"
}

mkdir -p "$cache/windows-deps"
# Two builds on one machine (a test build and a package build) wait for each other instead of racing.
exec 9>"$cache/windows-deps/.lock"
flock 9
if [[ -f "$out/rime.dll" && -f "$out/libsodium.dll" ]]; then
  install_dlls
  exit 0
fi

# --- Sources -----------------------------------------------------------------------------------------
check_archive() { # folder name sha256
  [[ -f "$1/$2" ]] || return 1
  echo "$3  $1/$2" | sha256sum -c --status
}
for entry in "${LOCAL_ARCHIVES[@]}"; do
  read -r name sum <<<"$entry"
  [[ -f "$WENDRAKE_SOURCES/$name" ]] || fail "missing $WENDRAKE_SOURCES/$name (WENDRAKE_SOURCES; the README says where it comes from)"
  check_archive "$WENDRAKE_SOURCES" "$name" "$sum" || fail "$WENDRAKE_SOURCES/$name does not match its SHA256 $sum"
done

downloads="$cache/downloads"
mkdir -p "$downloads"
missing=0
for entry in "${DEBIAN_ARCHIVES[@]}"; do
  read -r name sum <<<"$entry"
  check_archive "$downloads" "$name" "$sum" || { rm -f "$downloads/$name"; missing=1; }
done
if [[ $missing -eq 1 ]]; then
  apt_state="$(mktemp -d)"
  trap 'rm -rf "$apt_state"' EXIT
  apt_log="$downloads/apt-get.log"
  mkdir -p "$apt_state/lists/partial"
  printf '%s\n' "$DEBIAN_SOURCES_LIST" > "$apt_state/sources.list"
  apt_options=(-o Dir::Etc::SourceList="$apt_state/sources.list" -o Dir::Etc::SourceParts=/dev/null
               -o Dir::State::Lists="$apt_state/lists" -o Dir::Cache="$apt_state/cache" -q)
  echo "build-windows-deps: fetching Debian source packages into $downloads"
  apt-get "${apt_options[@]}" update >"$apt_log" 2>&1 || fail "apt-get update of the deb-src list failed (log: $apt_log)"
  # Some files of a source package (never the ones checked below) may answer 404: the exit status
  # says nothing about the files needed, the hashes do.
  (cd "$downloads" && apt-get "${apt_options[@]}" source --download-only "${DEBIAN_PACKAGES[@]}") \
    >>"$apt_log" 2>&1 || true
  for entry in "${DEBIAN_ARCHIVES[@]}"; do
    read -r name sum <<<"$entry"
    check_archive "$downloads" "$name" "$sum" ||
      fail "could not fetch $name with SHA256 $sum from Debian's archive (log: $apt_log)"
  done
  rm -rf "$apt_state"
fi

# --- Build -------------------------------------------------------------------------------------------
# A failed build keeps its folder for its log until the next build.
rm -rf "$cache/windows-deps"/work-*
work="$cache/windows-deps/work-$key"
mkdir -p "$work"
prefix="$work/prefix"
log="$work/build.log"
mkdir -p "$prefix/include" "$prefix/lib"
cd "$work"
echo "build-windows-deps: building rime.dll and libsodium.dll in $work (several minutes; log: $log)"

# Output only on failure: the last lines of the log.
step() { # description command...
  local description="$1"; shift
  echo "build-windows-deps: $description"
  # Not in a condition, so that `set -e` holds inside the step.
  set +e
  (set -e; "$@") >>"$log" 2>&1
  local status=$?
  set -e
  if [[ $status -ne 0 ]]; then
    tail -n 40 "$log" >&2
    fail "$description failed (full log: $log)"
  fi
}

# Paths of the build machine stay out of the DLLs, and the link strips them and writes no time stamp
# (a separate strip would write one), so that the same sources give the same bytes. OpenCC and librime
# also write their install prefix into the library (as a default data folder, never used here, since
# every folder is given at run time); they are never installed, so it is a fixed one.
common_flags="-O2 -ffile-prefix-map=$work=."
cat > "$work/toolchain.cmake" <<EOF
include("$root/cmake/mingw-w64.cmake")
set(CMAKE_FIND_ROOT_PATH "$prefix" /usr/$HOST)
EOF
cmake_configure() { # source build options...
  local source="$1" build="$2"; shift 2
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="$common_flags" -DCMAKE_CXX_FLAGS="$common_flags" -DBUILD_SHARED_LIBS=OFF "$@"
}
debian_source() { # dsc folder
  dpkg-source -x "$downloads/$1" "$2"
}

sodium_build() {
  debian_source libsodium_1.0.18-1+deb12u1.dsc libsodium
  cd libsodium
  # Debian's orig has no ./configure.
  autoreconf -fi
  # Without --without-pthreads the DLL would import libwinpthread-1.dll.
  ./configure --host=$HOST CC="$CC" CFLAGS="$common_flags" LDFLAGS="-static-libgcc -Wl,-s,--no-insert-timestamp" \
    --disable-static --enable-shared --without-pthreads --prefix="$work/sodium-prefix"
  make -j"$jobs"
  make install
}

boost_build() {
  tar -xJf "$downloads/boost1.81_1.81.0.orig.tar.xz"
  # Debian's orig is Boost's modular tree: every library keeps its headers under libs/*/include. librime
  # wants them in one folder; hard links make that quick.
  local headers
  for headers in boost/libs/*/include boost/libs/numeric/*/include; do
    cp -al "$headers/." "$prefix/include/"
  done
  # Only boost_filesystem (and the boost_atomic it needs) is compiled; regex and system are header-only
  # in 1.81, but librime asks for them by name, so empty archives stand in.
  cmake_configure boost boost-build -DBOOST_INCLUDE_LIBRARIES=filesystem -DBUILD_TESTING=OFF
  cmake --build boost-build --target boost_filesystem -j"$jobs"
  local library
  for library in filesystem atomic; do
    cp boost-build/stage/lib/libboost_${library}-*.a "$prefix/lib/libboost_${library}.a"
  done
  "$HOST-ar" rc "$prefix/lib/libboost_regex.a"
  "$HOST-ar" rc "$prefix/lib/libboost_system.a"
}

leveldb_build() {
  debian_source leveldb_1.23-4.dsc leveldb
  cmake_configure leveldb leveldb-build -DLEVELDB_BUILD_TESTS=OFF -DLEVELDB_BUILD_BENCHMARKS=OFF
  cmake --build leveldb-build -j"$jobs"
  cmake --install leveldb-build
}

yaml_build() {
  debian_source yaml-cpp_0.7.0+dfsg-8.dsc yaml-cpp
  cmake_configure yaml-cpp yaml-build -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
  cmake --build yaml-build -j"$jobs"
  cmake --install yaml-build
}

rapidjson_install() {
  debian_source rapidjson_1.1.0+dfsg2-7.1.dsc rapidjson
  cp -r rapidjson/include/rapidjson "$prefix/include/"
}

marisa_build() {
  mkdir marisa && tar -xzf "$WENDRAKE_SOURCES/marisa_0.3.1+git20250817.orig.tar.gz" -C marisa --strip-components=1
  cmake_configure marisa marisa-build -DENABLE_TOOLS=OFF -DBUILD_TESTING=OFF
  cmake --build marisa-build -j"$jobs"
  cmake --install marisa-build
}

opencc_build() {
  mkdir opencc && tar -xJf "$WENDRAKE_SOURCES/opencc_1.1.9+ds1.orig.tar.xz" -C opencc --strip-components=1
  tar -xJf "$WENDRAKE_SOURCES/opencc_1.1.9+ds1-1+deb13u1.debian.tar.xz" -C opencc
  local patch
  while read -r patch; do
    [[ -z "$patch" || "$patch" == \#* ]] && continue
    patch -d opencc -p1 --quiet < "opencc/debian/patches/$patch" || return 1
  done < opencc/debian/patches/series
  # marisa 0.3's headers need C++17.
  sed -i 's/-std=c++14/-std=c++17/' opencc/CMakeLists.txt
  cmake_configure opencc opencc-build -DUSE_SYSTEM_MARISA=ON -DUSE_SYSTEM_RAPIDJSON=ON -DENABLE_DARTS=OFF \
    -DENABLE_GTEST=OFF -DENABLE_BENCHMARK=OFF -DBUILD_DOCUMENTATION=OFF -DCMAKE_INSTALL_PREFIX=/usr/local \
    -DCMAKE_CXX_FLAGS="$common_flags -I$prefix/include"
  cmake --build opencc-build --target libopencc -j"$jobs"
  mkdir -p "$prefix/include/opencc"
  cp opencc/src/*.h opencc/src/*.hpp "$prefix/include/opencc/"
  # The generated headers (opencc_config.h, Opencc_Export.h) replace the source tree's.
  cp opencc-build/src/*.h "$prefix/include/opencc/"
  cp opencc-build/src/libopencc.a "$prefix/lib/"
}

rime_build() {
  mkdir librime && tar -xzf "$WENDRAKE_SOURCES/librime-1.8.5.tar.gz" -C librime --strip-components=1
  # Several processes share one user dictionary: its plain text form takes each process's picks as
  # appended lines under a lock the processes share, never waited for, each taking in what the others
  # wrote, and is written whole only in one step beside itself (the README's Rime data section says why).
  patch -d librime -p1 --quiet < "$patches/librime-shared-user-db.patch"
  # The command-line tools are not shipped; boost 1.81 and marisa 0.3 need C++17.
  sed -i -e 's/set(CMAKE_CXX_STANDARD 14)/set(CMAKE_CXX_STANDARD 17)/' \
         -e 's/^  add_subdirectory(tools)$//' librime/CMakeLists.txt
  cmake_configure librime rime-build -DBUILD_SHARED_LIBS=ON -DBUILD_STATIC=ON -DBUILD_TEST=OFF \
    -DENABLE_LOGGING=OFF -DBOOST_USE_CXX11=ON -DBoost_NO_BOOST_CMAKE=ON -DBOOST_INCLUDEDIR="$prefix/include" \
    -DBOOST_LIBRARYDIR="$prefix/lib" -DCMAKE_INSTALL_PREFIX=/usr/local \
    -DCMAKE_SHARED_LINKER_FLAGS="-static -static-libgcc -static-libstdc++ -s -Wl,--no-insert-timestamp" \
    -DCMAKE_CXX_STANDARD_LIBRARIES="-lbcrypt -lws2_32 -lwsock32 -ladvapi32 -lkernel32"
  cmake --build rime-build --target rime -j"$jobs"
}

step "libsodium" sodium_build
step "boost" boost_build
step "leveldb" leveldb_build
step "yaml-cpp" yaml_build
step "rapidjson" rapidjson_install
step "marisa" marisa_build
step "OpenCC" opencc_build
step "librime" rime_build

staged="$work/dlls"
mkdir -p "$staged"
cp "$work/sodium-prefix/bin/libsodium-23.dll" "$staged/libsodium.dll"
cp rime-build/lib/librime.dll "$staged/rime.dll"

for dll in "$staged/rime.dll" "$staged/libsodium.dll"; do
  headers="$("$OBJDUMP" -p "$dll")"
  while read -r import; do
    [[ " $SYSTEM_DLLS " == *" ${import,,} "* ]] || fail "$(basename "$dll") imports $import, which is not a Windows system DLL"
  done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
done
grep -qw rime_get_api <<<"$("$OBJDUMP" -p "$staged/rime.dll")" || fail "rime.dll does not export rime_get_api"

rm -rf "$out"
mv "$staged" "$out"
cd /
rm -rf "$work"
install_dlls
echo "build-windows-deps: rime.dll and libsodium.dll cached in $out"
