#!/usr/bin/env bash
# Two programs of one user on one user folder whose path has Chinese characters (a user named in Chinese):
# one in code page 936 (LC_ALL zh_CN.UTF-8), which spells the folder by its long name, one in code page
# 1252 (en_US.UTF-8), which spells it by its 8.3 alias (RimeFolder). Each learns a pick, each sees the
# other's at its next composition, and a third program finds both. Wine takes a program's ANSI code page
# from the locale of its Unix process, which a Windows parent cannot change, so the shell starts each
# typist (rime_typist.exe) itself and talks to it through two FIFOs.
#   rime_code_pages_test.sh WINE_STATE TYPIST_EXE      (LOCPATH names the generated locales)
set -euo pipefail
state=$1
typist=$2
. "$state/env"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/rime-code-pages.XXXXXX")
local_unix="$scratch/张伟/AppData/Local"
mkdir -p "$local_unix"
local_windows="Z:${local_unix//\//\\}"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders'
pids=()

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# reg.exe under a UTF-8 locale, so that the Chinese folder name reaches it whole.
reg() { LC_ALL=zh_CN.UTF-8 wine reg "$@" 2>/dev/null | tr -d '\r'; }
old=$(reg query "$key" /v "Local AppData" | sed -n 's/^ *Local AppData *\(REG_[A-Z_]*\) *\(.*\)$/\1 \2/p')
restore() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [[ -n "$old" ]]; then
    reg add "$key" /v "Local AppData" /t "${old%% *}" /d "${old#* }" /f >/dev/null
  else
    reg delete "$key" /v "Local AppData" /f >/dev/null
  fi
  rm -rf "$scratch"
}
trap restore EXIT
reg add "$key" /v "Local AppData" /t REG_SZ /d "$local_windows" /f >/dev/null

# start NAME LOCALE: a typist whose commands go to fd ${NAME}_in and whose answers come from ${NAME}_out.
start() {
  mkfifo "$scratch/$1.in" "$scratch/$1.out"
  LC_ALL=$2 wine "$typist" <"$scratch/$1.in" >"$scratch/$1.out" 2>/dev/null &
  pids+=($!)
  local input output
  exec {input}>"$scratch/$1.in"
  exec {output}<"$scratch/$1.out"
  printf -v "$1_in" %s "$input"
  printf -v "$1_out" %s "$output"
  [[ "$(answer "$1")" == ready ]] || fail "$1 did not get ready"
}

# answer NAME: the typist's next line.
answer() {
  local fd="$1_out" line
  IFS= read -r -t 60 -u "${!fd}" line || fail "no answer from $1"
  printf '%s' "${line%$'\r'}"
}

# ask NAME COMMAND: sends one command and prints its answer.
ask() {
  local fd="$1_in"
  printf '%s\n' "$2" >&"${!fd}"
  answer "$1"
}

# commit NAME LETTERS KEY: a new composition of LETTERS, then KEY; prints what that committed.
commit() {
  local shown committed
  shown=$(ask "$1" "type $2")
  [[ "$shown" == shown* ]] || fail "$1 typed $2: $shown"
  committed=$(ask "$1" "pick $3")
  [[ "$committed" == "commit "* ]] || fail "$1 picked $3 of $2: $committed"
  printf '%s' "${committed#commit }"
}

# finish NAME: ends the typist (it reads on until its input ends).
finish() {
  expect "$1 ends" "$(ask "$1" quit)" bye
  local fd="$1_in"
  local number=${!fd}
  exec {number}>&-
}

expect() { # WHAT ACTUAL EXPECTED
  [[ "$2" == "$3" ]] || fail "$1: '$2', expected '$3'"
  echo "ok: $1: $2"
}

start chinese zh_CN.UTF-8
expect "code page of the first program" "$(ask chinese codepage)" "codepage 936"
shiyan=$(commit chinese shiyan 2)
[[ -n "$shiyan" ]] || fail "no pick of shiyan"

start western en_US.UTF-8
expect "code page of the second program" "$(ask western codepage)" "codepage 1252"
expect "the second program's shiyan" "$(commit western shiyan space)" "$shiyan"
xuexi=$(commit western xuexi 2)
[[ -n "$xuexi" ]] || fail "no pick of xuexi"
finish western

expect "the first program's next xuexi" "$(commit chinese xuexi space)" "$xuexi"
finish chinese

start next en_US.UTF-8
expect "a third program's shiyan" "$(commit next shiyan space)" "$shiyan"
expect "a third program's xuexi" "$(commit next xuexi space)" "$xuexi"
finish next
wait
leftovers=$(ls "$local_unix/Wendrake/Rime" | grep -E '\.tmp$' || true)
[[ -z "$leftovers" ]] || fail "copies left beside the user dictionary: $leftovers"
echo "PASSED"
