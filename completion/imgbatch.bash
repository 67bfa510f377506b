# bash completion for imgbatch.
#
# The options and the values they take are read from `imgbatch --help` of the binary being
# completed, so the completion knows every option that binary has: an option's value text
# "a|b|c" offers a, b and c; DIR offers folders; --make-list offers the format names, then
# folders. Anything else, and every word after "--", is a file (the list file, or the pictures of
# --make-list).

# Prints "NAME<TAB>VALUE" for every option in the help of the tool "$1".
_imgbatch_options() {
  "$1" --help 2>/dev/null | awk '
    /^  -/ {
      sub(/^  /, "")
      split($0, columns, /   */)
      count = split(columns[1], names, /, /)
      value = ""
      blank = index(names[count], " ")
      if (blank > 0) {
        value = substr(names[count], blank + 1)
        names[count] = substr(names[count], 1, blank - 1)
      }
      for (i = 1; i <= count; i++) print names[i] "\t" value
    }'
}

_imgbatch() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local tool=${COMP_WORDS[0]}
  local formats="BMP ICO JPEG JPG PNG TIFF GIF B15 TGF UNKNOWN"
  COMPREPLY=()
  type compopt &>/dev/null && compopt +o filenames 2>/dev/null

  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == -- ]]; then
      type compopt &>/dev/null && compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0
    fi
  done

  local options
  options=$(_imgbatch_options "$tool")
  # The option whose value this word is: the word before, or --make-list two or three before.
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local before=${COMP_WORDS[COMP_CWORD - 2]}
  if ((COMP_CWORD >= 2)) && [[ $before == --make-list ]]; then
    type compopt &>/dev/null && compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    return 0
  fi
  if ((COMP_CWORD >= 3)) && [[ ${COMP_WORDS[COMP_CWORD - 3]} == --make-list ]]; then
    mapfile -t COMPREPLY < <(compgen -W "--" -- "$cur")
    return 0
  fi
  local value
  value=$(printf '%s\n' "$options" | awk -F '\t' -v name="$prev" '$1 == name { print $2; exit }')
  if [[ -n $value ]]; then
    case $value in
      *\|*) mapfile -t COMPREPLY < <(compgen -W "${value//|/ }" -- "$cur") ;;
      DIR)
        type compopt &>/dev/null && compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        ;;
      FORMAT*) mapfile -t COMPREPLY < <(compgen -W "$formats" -- "${cur^^}") ;;
      *) ;;  # a number: nothing to offer
    esac
    return 0
  fi

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(printf '%s\n' "$options" | cut -f1) --" -- "$cur")
    return 0
  fi
  type compopt &>/dev/null && compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  return 0
}

complete -F _imgbatch imgbatch
