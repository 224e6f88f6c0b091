#!/usr/bin/env bash
# The shell completions: the bash function driven as bash drives it (COMP_WORDS, COMP_CWORD) on a
# table of command lines, every option --help lists offered by each shell's completion, and the
# zsh and fish files loaded by their shells where those are installed.
#
#   tests/completion_test.sh DRUVISK COMPLETIONS_DIR
set -uo pipefail
druvisk=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
completions=$(cd "$2" && pwd)
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
touch a.kwq b.wav c.flac
mkdir out outer

# shellcheck source=/dev/null
source "$completions/druvisk.bash"
[ "$(complete -p druvisk 2>/dev/null)" = "complete -F _druvisk druvisk" ] ||
  fail "druvisk.bash does not register _druvisk for druvisk"

# What the completion offers for the command line whose words are given, the last one being
# completed; sorted, one a line.
offered() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _druvisk druvisk "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort
}
lines() { printf '%s\n' "$@" | sed '/^$/d' | LC_ALL=C sort; }

processors=$(getconf _NPROCESSORS_ONLN)
((processors <= 64)) || processors=64
jobs=$(seq 1 "$processors")

# Each case: what it is, what must be offered (words separated by blanks), then the words of the
# line. bash splits "--pack=x" into "--pack" "=" "x" (its COMP_WORDBREAKS has '=').
check() {
  local what=$1 expected=$2
  shift 2
  local got
  got=$(offered "$@")
  # shellcheck disable=SC2086
  if [ "$got" != "$(lines $expected)" ]; then
    fail "$what: offered [$(xargs <<<"$got")], expected [$(xargs <<<"$expected")]"
  fi
}
check "--fl" "--flac" druvisk --fl
check "--pack= with '=' a word break" "a.kwq b.wav c.flac out outer" druvisk --pack =
check "--pack=b" "b.wav" druvisk --pack = b
check "--pack NEW as the next word" "a.kwq b.wav c.flac out outer" druvisk --pack ""
check "--base=" "a.kwq b.wav c.flac out outer" druvisk --pack = new.kwq --base =
check "-j " "$jobs" druvisk -j ""
check "-j in a cluster" "$jobs" druvisk -nqj ""
check "--jobs=" "$jobs" druvisk --jobs =
check "--quality=" "0 1 2 3" druvisk --pack = n.kwq --quality =
check "-C: folders only" "out outer" druvisk -C ""
check "--directory=o" "out outer" druvisk --directory = o
check "--name=: nothing" "" druvisk --name =
check "--name TEMPLATE: nothing" "" druvisk --name ""
check "an archive: any file" "a.kwq b.wav c.flac out outer" druvisk ""
check "the prefix after options" "b.wav" druvisk -q a.kwq b
check "after --, names only" "" druvisk -- --f
check "--n" "--name= --no-clobber" druvisk --n
check "--qu" "--quality= --quiet" druvisk --qu
# Without '=' among the word breaks the value comes in the option's own word.
COMP_WORDBREAKS=${COMP_WORDBREAKS//=/}
check "--pack=b in one word" "--pack=b.wav" druvisk --pack=b
check "--quality= in one word" "--quality=0 --quality=1 --quality=2 --quality=3" druvisk --quality=

# Every option --help lists, as "-C" and "--directory=" (a long option that takes a value ends in
# '=' here), against what each shell's completion offers.
help=$("$druvisk" --help) || fail "druvisk --help failed"
help_options=$(printf '%s\n' "$help" |
  grep -oE '^  (-[A-Za-z], |    )--[a-z][a-z-]*(=[A-Z]+)?' |
  sed -E 's/=[A-Z]+$/=/; s/^ +//; s/, /\n/' | LC_ALL=C sort)
[ "$(printf '%s\n' "$help_options" | grep -c -- '^--')" -ge 10 ] ||
  fail "too few options read from --help: $help_options"
bash_options=$(offered druvisk -)
[ "$bash_options" = "$help_options" ] ||
  fail "bash offers other options than --help lists:
$(diff <(echo "$help_options") <(echo "$bash_options"))"

# zsh: the file is taken by compinit for druvisk and loads; each option has its line in _arguments.
if command -v zsh >/dev/null; then
  said=$(zsh -f -c 'fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -D
    [[ $_comps[druvisk] == _druvisk ]] || { print "compinit did not take _druvisk for druvisk"; exit 1; }
    autoload +X _druvisk' zsh "$completions" 2>&1) || fail "zsh does not load _druvisk: $said"
  [ -z "$said" ] || fail "zsh said while loading _druvisk: $said"
  for option in $help_options; do
    # In such a line an option stands after "{", "'" or "," and before "[", "," or "}" ("-C+" and
    # "--directory=" for those that take a value).
    pattern="[{',]${option}[]+},[]"
    grep -qE -- "$pattern" "$completions/_druvisk" || fail "zsh's _druvisk has no $option"
  done
else
  echo "zsh is not installed: its completion is not loaded (apt-get install zsh)"
fi

# fish: the file loads, and fish's own completion of "druvisk -" lists every option.
if command -v fish >/dev/null; then
  said=$(fish --no-config -c "source $completions/druvisk.fish" 2>&1) ||
    fail "fish does not load druvisk.fish: $said"
  [ -z "$said" ] || fail "fish said while loading druvisk.fish: $said"
  fish_options=$(fish --no-config -c "source $completions/druvisk.fish; complete -C'druvisk -'" |
    cut -f1 | LC_ALL=C sort)
  # fish lists --pack, not --pack=: its values come after '=' or as the next word alike.
  [ "$fish_options" = "$(printf '%s\n' "$help_options" | sed 's/=$//' | LC_ALL=C sort)" ] ||
    fail "fish offers other options than --help lists: $fish_options"
  fish_fl=$(fish --no-config -c "source $completions/druvisk.fish; complete -C'druvisk --fl'" |
    cut -f1)
  [ "$fish_fl" = "--flac" ] || fail "fish offers [$fish_fl] for --fl"
  fish_quality=$(fish --no-config -c \
    "source $completions/druvisk.fish; complete -C'druvisk --quality='" | cut -f1 | xargs)
  [ "$fish_quality" = "--quality=0 --quality=1 --quality=2 --quality=3" ] ||
    fail "fish offers [$fish_quality] for --quality="
else
  echo "fish is not installed: its completion is not loaded (apt-get install fish)"
fi

if ((failures > 0)); then
  echo "$failures failures" >&2
  exit 1
fi
echo "completions: every case passed"
