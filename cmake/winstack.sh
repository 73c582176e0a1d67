#!/usr/bin/env bash
# The Windows build's gRPC stack, cross-built statically with mingw-w64 from Debian 12's own source
# packages, into a prefix outside the work tree. The prefix's name is a digest of the source
# versions, the compiler and the set of libraries, so a change of any of them builds a new one, and
# a complete prefix is used as it is. Prints the prefix on its last line of standard output; the
# build's own lines go to standard error (and to a log in the build folder).
#
# Environment: WINSTACK_CACHE (default /var/cache/velkor-winstack), WINSTACK_JOBS (default 6),
# WINSTACK_REFRESH=1 to read the source archive's index again (otherwise it is read once).
set -euo pipefail
shopt -s inherit_errexit

here=$(cd "$(dirname "$0")" && pwd)
cache=${WINSTACK_CACHE:-/var/cache/velkor-winstack}
jobs=${WINSTACK_JOBS:-6}
host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
# Raise when the way a library is built changes, so that an older prefix is not taken for this one.
recipe=2
# Source packages in build order; the set is part of the prefix's name.
libs=(zlib abseil re2 c-ares protobuf openssl grpc civetweb prometheus-cpp)

say() { echo "winstack: $*" >&2; }

mkdir -p "$cache"
exec 9> "$cache/.lock"
flock 9   # one build of the stack at a time on this machine

# A private view of Debian's source archive: the suites and mirrors of the system's own bookworm
# entries, as deb-src, with their own index, leaving the system's apt configuration alone.
aptdir=$cache/apt
apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$aptdir/sources.list.d"
          -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache" -o "APT::Get::Only-Source=true")
write_sources() {
  mkdir -p "$aptdir/sources.list.d" "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
  local out=$aptdir/sources.list.d/bookworm-src.sources
  : > "$out.new"
  # deb822 files: every stanza of type deb for a bookworm suite, as deb-src.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb([ \n]|$)/ && /(^|\n)Suites:[^\n]*bookworm/ {
           gsub(/(^|\n)#[^\n]*/, ""); sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >> "$out.new"
  done
  # One-line entries.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" && $0 ~ /bookworm/ { $1 = "deb-src"; print }' "$f" >> "$aptdir/sources.list.d/bookworm-src.list.new"
  done
  [ -f "$aptdir/sources.list.d/bookworm-src.list.new" ] &&
    mv "$aptdir/sources.list.d/bookworm-src.list.new" "$aptdir/sources.list.d/bookworm-src.list"
  mv "$out.new" "$out"
  grep -qs bookworm "$aptdir"/sources.list.d/* || { say "no bookworm entry in the system's apt sources"; exit 1; }
}
if [ "${WINSTACK_REFRESH:-0}" = 1 ] || ! ls "$aptdir"/lists/*Sources* > /dev/null 2>&1; then
  write_sources
  say "reading the source archive's index"
  apt-get "${apt_opts[@]}" -q update >&2
fi

# The sources of each package, fetched once: the highest version of the three suites whose files the
# archive serves (a mirror may list a security update whose sources it does not carry), then lower
# ones. Versions and .dsc files are kept in $cache/resolved, so a warm run needs no network.
resolved=$cache/resolved
[ "${WINSTACK_REFRESH:-0}" = 1 ] && rm -f "$resolved"
newest_first() {
  local vs=() v i
  while read -r v; do
    for ((i = ${#vs[@]}; i > 0; i--)); do dpkg --compare-versions "$v" gt "${vs[i - 1]}" || break; done
    vs=("${vs[@]:0:i}" "$v" "${vs[@]:i}")
  done
  printf '%s\n' "${vs[@]}"
}
declare -A version dsc
[ -f "$resolved" ] && while read -r lib v d; do
  [ -f "$d" ] && { version[$lib]=$v; dsc[$lib]=$d; }
done < "$resolved"
for lib in "${libs[@]}"; do
  [ -n "${version[$lib]:-}" ] && continue
  dir=$cache/src/$lib
  mkdir -p "$dir"
  for v in $(apt-cache "${apt_opts[@]}" showsrc "$lib" | sed -n 's/^Version: //p' | sort -u | newest_first); do
    if (cd "$dir" && apt-get "${apt_opts[@]}" -q -d source "$lib=$v") > "$dir/fetch.log" 2>&1; then
      version[$lib]=$v
      dsc[$lib]=$(ls "$dir/${lib}_${v#*:}.dsc")
      break
    fi
    say "$lib $v: the archive does not serve its sources, trying an older one"
  done
  [ -n "${version[$lib]:-}" ] || { say "no sources of $lib could be fetched"; cat "$dir/fetch.log" >&2; exit 1; }
  echo "$lib ${version[$lib]} ${dsc[$lib]}" >> "$resolved"
done

describe() {
  echo "recipe $recipe"
  echo "compiler $($cxx -dumpfullversion) $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)"
  for lib in "${libs[@]}"; do echo "$lib ${version[$lib]}"; done
}
key="grpc-${version[grpc]%%-*}-$(describe | sha256sum | cut -c1-12)"
prefix=$cache/$key
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work=$cache/work/$key
mkdir -p "$prefix" "$work"
describe > "$prefix/STACK"
log=$work/build.log
say "building the stack into $prefix (log: $log)"
start=$SECONDS

toolchain=$here/mingw-w64.cmake
cmake_lib() {  # source-dir build-dir [cmake options...]
  local src=$1 bld=$2; shift 2
  cmake -S "$src" -B "$bld" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DVELKOR_WINSTACK="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_STANDARD=17 -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >> "$log" 2>&1
}

# apt checked the files against the archive's signed index when it fetched them; the .dsc's own
# signature is its uploader's, whose key this machine need not have.
unpack() {  # lib -> prints the unpacked source folder, with Debian's patches applied
  local dir=$work/src-$1
  [ -d "$dir" ] || dpkg-source --no-check -x "${dsc[$1]}" "$dir" >> "$log" 2>&1
  echo "$dir"
}

build_zlib() {
  # Its own configure: zlib's CMake names the static library differently on MinGW.
  (cd "$1" && CHOST=$host CC=$cc AR=$host-ar RANLIB=$host-ranlib ./configure --static --prefix="$prefix" &&
     make -j"$jobs" libz.a && make install) >> "$log" 2>&1
}
build_abseil() {
  cmake_lib "$1" "$1/_b" -DABSL_PROPAGATE_CXX_STD=ON -DABSL_ENABLE_INSTALL=ON -DBUILD_TESTING=OFF
  cmake --build "$1/_b" -j "$jobs" --target install >> "$log" 2>&1
}
build_re2() {
  # Debian's tarball leaves out the generated tables; made here as Debian's own build makes them.
  (cd "$1" &&
     perl re2/make_perl_groups.pl > re2/perl_groups.cc &&
     python3 re2/make_unicode_casefold.py < /usr/share/unicode/CaseFolding.txt > re2/unicode_casefold.cc &&
     python3 re2/make_unicode_groups.py < /usr/share/unicode/UnicodeData.txt > re2/unicode_groups.cc) >> "$log" 2>&1
  cmake_lib "$1" "$1/_b" -DRE2_BUILD_TESTING=OFF
  cmake --build "$1/_b" -j "$jobs" --target install >> "$log" 2>&1
}
build_c-ares() {
  # Debian's patches use INADDRSZ, which MinGW's headers spell NS_INADDRSZ.
  cmake_lib "$1" "$1/_b" -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF \
    -DCARES_BUILD_TESTS=OFF -DCMAKE_C_FLAGS=-DINADDRSZ=NS_INADDRSZ
  cmake --build "$1/_b" -j "$jobs" --target install >> "$log" 2>&1
}
build_protobuf() {
  # The native protoc generates the code; only the runtime library is cross-built.
  cmake_lib "$1" "$1/_b" -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
    -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=ON -Dprotobuf_BUILD_SHARED_LIBS=OFF
  cmake --build "$1/_b" -j "$jobs" --target install >> "$log" 2>&1
}
build_openssl() {
  (cd "$1" && ./Configure mingw64 --cross-compile-prefix=$host- no-shared no-tests no-module \
       --prefix="$prefix" --libdir=lib &&
     make -j"$jobs" build_libs && make install_dev) >> "$log" 2>&1
}
build_grpc() {
  # Only what the agent links: grpc++ and its reflection library (whose messages the native protoc
  # generates), not every target of grpc: the insecure twins alone would double the build. The
  # others leave the install and its export.
  perl -0pi -e 's/if\(gRPC_INSTALL[^\n]*\)\n  install\(TARGETS (grpc_unsecure|grpc\+\+_unsecure|grpc\+\+_alts|grpc\+\+_error_details|grpcpp_channelz|grpc_plugin_support) EXPORT.*?endif\(\)\n//sg' \
    "$1/CMakeLists.txt"
  cmake_lib "$1" "$1/_b" -DgRPC_INSTALL=ON -DgRPC_BUILD_TESTS=OFF -DgRPC_BUILD_CODEGEN=ON \
    -DgRPC_BUILD_CSHARP_EXT=OFF -DgRPC_BACKWARDS_COMPATIBILITY_MODE=OFF \
    -DgRPC_BUILD_GRPC_CPP_PLUGIN=OFF -DgRPC_BUILD_GRPC_CSHARP_PLUGIN=OFF -DgRPC_BUILD_GRPC_NODE_PLUGIN=OFF \
    -DgRPC_BUILD_GRPC_OBJECTIVE_C_PLUGIN=OFF -DgRPC_BUILD_GRPC_PHP_PLUGIN=OFF \
    -DgRPC_BUILD_GRPC_PYTHON_PLUGIN=OFF -DgRPC_BUILD_GRPC_RUBY_PLUGIN=OFF \
    -DgRPC_ZLIB_PROVIDER=package -DgRPC_CARES_PROVIDER=package -DgRPC_RE2_PROVIDER=package \
    -DgRPC_SSL_PROVIDER=package -DgRPC_PROTOBUF_PROVIDER=package -DgRPC_ABSL_PROVIDER=package \
    -DgRPC_BENCHMARK_PROVIDER=none -DgRPC_PROTOBUF_PACKAGE_TYPE=CONFIG \
    -DOPENSSL_USE_STATIC_LIBS=TRUE -DOPENSSL_ROOT_DIR="$prefix" -DZLIB_ROOT="$prefix" \
    -Dc-ares_DIR="$prefix/lib/cmake/c-ares" -Dre2_DIR="$prefix/lib/cmake/re2" \
    -D_gRPC_PROTOBUF_PROTOC_EXECUTABLE=/usr/bin/protoc -D_gRPC_PROTOBUF_WELLKNOWN_INCLUDE_DIR="$prefix/include"
  cmake --build "$1/_b" -j "$jobs" --target grpc++ grpc++_reflection >> "$log" 2>&1
  cmake --install "$1/_b" >> "$log" 2>&1
}
build_civetweb() {
  cmake_lib "$1" "$1/_b" -DCIVETWEB_BUILD_TESTING=OFF -DCIVETWEB_ENABLE_SERVER_EXECUTABLE=OFF \
    -DCIVETWEB_ENABLE_CXX=ON -DCIVETWEB_ENABLE_SSL=OFF -DCIVETWEB_ENABLE_IPV6=ON \
    -DCIVETWEB_ENABLE_ASAN=OFF -DCIVETWEB_DISABLE_CGI=ON
  cmake --build "$1/_b" -j "$jobs" --target install >> "$log" 2>&1
}
build_prometheus-cpp() {
  cmake_lib "$1" "$1/_b" -DENABLE_TESTING=OFF -DENABLE_PUSH=OFF -DENABLE_COMPRESSION=OFF \
    -DUSE_THIRDPARTY_LIBRARIES=OFF -DENABLE_PULL=ON -Dcivetweb_DIR="$prefix/lib/cmake/civetweb"
  cmake --build "$1/_b" -j "$jobs" --target install >> "$log" 2>&1
}

for lib in "${libs[@]}"; do
  [ -f "$prefix/.done-$lib" ] && continue
  say "$lib ${version[$lib]}"
  src=$(unpack "$lib")
  if ! "build_$lib" "$src"; then
    say "building $lib failed; the last lines of $log:"; tail -30 "$log" >&2; exit 1
  fi
  touch "$prefix/.done-$lib"
done
touch "$prefix/.complete"
rm -rf "$work"
say "stack built in $((SECONDS - start)) s"
echo "$prefix"
