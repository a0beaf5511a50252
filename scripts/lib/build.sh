# shellcheck shell=bash
# Shared by the scripts: progress on standard error for long steps, and one configuration of build/.
# Sourced (not run); expects $root to be the source tree.

# pelso_progress LABEL LOG: reads a long step's output (ninja's "[n/total]" lines, apt's status lines) from
# standard input into LOG and shows its progress on standard error: one line kept up to date on a
# terminal, else a line at every tenth of the way.
pelso_progress() {
  local label=$1 log=$2 line pct detail step shown=-1 stage="" tty=0
  [ -t 2 ] && tty=1
  while IFS= read -r line; do
    if [[ $line =~ ^\[([1-9][0-9]*)/([0-9]+)\] ]]; then
      pct=$(( BASH_REMATCH[1] * 100 / BASH_REMATCH[2] ))
      detail="${BASH_REMATCH[1]}/${BASH_REMATCH[2]}"
      step=build
    elif [[ $line =~ ^(dl|pm)status:[^:]*:([0-9]+) ]]; then
      pct=${BASH_REMATCH[2]}
      step=${BASH_REMATCH[1]}
      [ "$step" = dl ] && detail="downloading $pct%" || detail="installing $pct%"
    else
      printf '%s\n' "$line" >>"$log"
      continue
    fi
    if [ $tty -eq 1 ]; then
      printf '\r\033[K%s %s' "$label" "$detail" >&2
    elif [ "$step" != "$stage" ] || [ $(( pct / 10 )) -gt "$shown" ]; then
      printf '%s %s\n' "$label" "$detail" >&2
      shown=$(( pct / 10 ))
      stage=$step
    fi
  done
  [ $tty -eq 0 ] || printf '\r\033[K' >&2
}

# pelso_configure BUILD_DIR [PART...]: configures BUILD_DIR with the one set of compile flags every script
# uses there, so that scripts/run, scripts/desktop and scripts/test reuse each other's objects. PARTs
# (DESKTOP, TESTS, BENCH) are the optional parts the caller needs: a new build gets only those, an existing
# one has them switched on and keeps the others. Does nothing, in a few milliseconds, when all is in place
# (a later change of a CMakeLists.txt is picked up by the build itself).
pelso_configure() {
  pelso_configure_args "$@"
  [ ${#configure_args[@]} -eq 0 ] || cmake "${configure_args[@]}"
}

# Sets configure_args to the cmake arguments pelso_configure needs, or to nothing.
pelso_configure_args() {
  local build=$1 part
  shift
  local cache=$build/CMakeCache.txt args=() settings
  configure_args=()
  if [ -f "$build/build.ninja" ] && [ -f "$cache" ]; then
    # One look at the cache: the flags, and which of the wanted parts are on.
    settings=$(grep -E '^(CMAKE_BUILD_TYPE:STRING|PELSO_WERROR:BOOL|PELSO_BUILD_[A-Z]+:BOOL)=' "$cache" || true)
    if [[ $'\n'$settings$'\n' == *$'\nCMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n'* &&
          $'\n'$settings$'\n' == *$'\nPELSO_WERROR:BOOL=ON\n'* ]]; then
      for part in "$@"; do
        [[ $'\n'$settings$'\n' == *$'\n'"PELSO_BUILD_$part:BOOL=ON"$'\n'* ]] || args+=("-DPELSO_BUILD_$part=ON")
      done
      [ ${#args[@]} -gt 0 ] || return 0
    else
      for part in "$@"; do args+=("-DPELSO_BUILD_$part=ON"); done
    fi
  elif [ ! -f "$cache" ]; then
    for part in DESKTOP TESTS BENCH; do
      if [[ " $* " == *" $part "* ]]; then args+=("-DPELSO_BUILD_$part=ON"); else args+=("-DPELSO_BUILD_$part=OFF"); fi
    done
  else
    for part in "$@"; do args+=("-DPELSO_BUILD_$part=ON"); done
  fi
  configure_args=(-S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELSO_WERROR=ON "${args[@]}")
}

# pelso_build NAME BUILD_DIR [PART...] -- TARGET...: configures and builds quietly: progress on standard
# error, the configure and compiler output (kept in BUILD_DIR/last-build.log) only when it fails, and then
# the script exits 1.
pelso_build() {
  local name=$1 build=$2 parts=() log
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do parts+=("$1"); shift; done
  shift
  log=$build/last-build.log
  pelso_configure_args "$build" "${parts[@]}"
  if [ ${#configure_args[@]} -gt 0 ]; then
    echo "$name: configuring the build in $build" >&2
    mkdir -p "$build"
    cmake "${configure_args[@]}" >"$log" 2>&1 || pelso_build_failed "$name" "$log"
  else
    : >"$log"
  fi
  # ninja itself (at its default parallelism, all cores) when it is the generator: the cmake --build
  # wrapper alone costs a tenth of a second.
  local builder=(cmake --build "$build" -j"$(nproc)" --target)
  [ -f "$build/build.ninja" ] && builder=(ninja -C "$build")
  "${builder[@]}" "$@" 2>&1 | pelso_progress "$name: building" "$log" || pelso_build_failed "$name" "$log"
}

pelso_build_failed() {
  cat "$2" >&2
  echo "$1: the build failed (its output is in $2)" >&2
  exit 1
}
