# bash completion for druvisk, installed as share/bash-completion/completions/druvisk.
#
# Options long and short, the values of --quality and -j, folders for -C, file names for --pack
# and --base and for the arguments (an archive may have any name); nothing for --name, whose
# template is the user's own. Works with and without '=' in COMP_WORDBREAKS.

# The options --help lists; a long option that takes a value ends in '='.
_druvisk_long_options="--directory= --list --json --no-clobber --quiet --stdout --name= --flac
--jobs= --pack= --base= --adpcm --quality= --help --version"
_druvisk_short_options="-C -l -n -q -c -j -h -V"

# The numbers of threads offered for -j: 1 to the processors here, at most the tool's 64.
_druvisk_jobs() {
  local most
  most=$(getconf _NPROCESSORS_ONLN 2>/dev/null) || most=8
  ((most >= 1)) || most=8
  ((most <= 64)) || most=64
  seq 1 "$most"
}

# Fills COMPREPLY with the values of option $1 that begin with $2.
_druvisk_values() {
  local option=$1 value=$2
  case $option in
  -C | --directory)
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$value")
    ;;
  --pack | --base)
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$value")
    ;;
  -j | --jobs) mapfile -t COMPREPLY < <(compgen -W "$(_druvisk_jobs)" -- "$value") ;;
  --quality) mapfile -t COMPREPLY < <(compgen -W "0 1 2 3" -- "$value") ;;
  --name) COMPREPLY=() ;;
  esac
}

# Whether option $1 takes a value (the next word when it is not given after '=').
_druvisk_takes_value() {
  case $1 in
  -C | --directory | -j | --jobs | --pack | --base | --quality | --name) return 0 ;;
  -[!-]*[Cj]) return 0 ;; # -nqj: the last letter of a cluster takes the next word
  esac
  return 1
}

_druvisk() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local i
  # After "--" every word is an argument.
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == -- ]]; then
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0
    fi
  done

  # --option=value, as bash splits it at '=' ("--pack" "=" "value") or not ("--pack=value").
  if [[ $cur == = && $prev == --* ]]; then
    _druvisk_values "$prev" ""
    return 0
  fi
  if [[ $prev == = ]] && ((COMP_CWORD > 1)) && [[ ${COMP_WORDS[COMP_CWORD - 2]} == --* ]]; then
    _druvisk_values "${COMP_WORDS[COMP_CWORD - 2]}" "$cur"
    return 0
  fi
  if [[ $cur == --*=* ]]; then
    local option=${cur%%=*}
    _druvisk_values "$option" "${cur#*=}"
    local k
    for k in "${!COMPREPLY[@]}"; do COMPREPLY[k]="$option=${COMPREPLY[k]}"; done
    return 0
  fi
  # The value of an option given as the next word: -j 4, --pack NEW.
  if [[ $prev == -* ]] && _druvisk_takes_value "$prev"; then
    local option=$prev
    [[ $option == --* ]] || option=-${option: -1}
    _druvisk_values "$option" "$cur"
    return 0
  fi

  case $cur in
  --*)
    mapfile -t COMPREPLY < <(compgen -W "$_druvisk_long_options" -- "$cur")
    # An option that takes a value is completed up to its '=', without a blank after it.
    if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *= ]]; then
      compopt -o nospace 2>/dev/null
    fi
    ;;
  -*)
    mapfile -t COMPREPLY < <(compgen -W "$_druvisk_short_options $_druvisk_long_options" -- "$cur")
    ;;
  *)
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    ;;
  esac
  return 0
}

complete -F _druvisk druvisk
