# Sourced by the scripts that build something for Windows once per machine
# into a cache folder named after what goes into it.
#
# win_cache_enter NAME KEY_TEXT ROOT_VARIABLE
#   Sets `prefix` to ROOT/<hash of KEY_TEXT> (ROOT: the variable's value, or
#   ~/.cache/NAME). When that folder is complete, prints it and ends the
#   script. Otherwise takes the cache's lock (two clones on one machine build
#   it once), checks again, and sets `work` to a fresh scratch folder and `log`
#   to a file in it; both the scratch folder and an unfinished prefix are
#   removed when the script ends.
# win_cache_done KEY_TEXT
#   Marks the prefix complete and prints it.
# debian_sources_fetch PACKAGE=VERSION...
#   Downloads the named source packages into $work/src from the archive the
#   machine already uses, with apt's lists and caches in $work: nothing of
#   the system's apt state is touched.

win_cache_enter() {
  local name=$1 key_text=$2 root_variable=$3
  local key cache_root
  key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
  cache_root=${!root_variable:-${XDG_CACHE_HOME:-$HOME/.cache}/$name}
  prefix=$cache_root/$key
  if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
  fi
  mkdir -p "$cache_root"
  exec 9>"$cache_root/.lock"
  flock 9
  if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX")
  trap 'rm -rf "$work"; [ -f "$prefix/.complete" ] || rm -rf "$prefix"' EXIT
  rm -rf "$prefix"
  mkdir -p "$prefix"
  log=$work/build.log
}

win_cache_done() {
  printf '%s\n' "$1" >"$prefix/.complete"
  echo "$prefix"
}

debian_sources_fetch() {
  mkdir -p "$work/lists/partial" "$work/apt-cache/archives/partial" "$work/src"
  sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$work/debian-src.sources"
  local apt_private=(-o "Dir::Etc::SourceList=$work/debian-src.sources" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/apt-cache" -o Debug::NoDropPrivs=1
    -o APT::Sandbox::User=root)
  apt-get -qq "${apt_private[@]}" update >>"$log" 2>&1 || return 1
  (cd "$work/src" && apt-get -qq "${apt_private[@]}" source --download-only "$@") >>"$log" 2>&1
}
