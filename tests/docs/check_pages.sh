#!/usr/bin/env bash
# The manual pages the build writes.
#   check_pages.sh render PAGE...          each renders without a warning from groff
#   check_pages.sh varkel VARKEL PAGE       it holds what varkel's -h shows: every group with its
#                                           help, every command with its help and arguments,
#                                           every option with its value, help, default and
#                                           whether it is required; and no command besides
#   check_pages.sh vkey VARKEL_VKEY PAGE    it holds every option of serve, every control verb
#                                           and every profile varkel-vkey --help shows
set -uo pipefail

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
finish() {
  [ "$failures" = 0 ] || exit 1
  echo "OK"
}

# The page as text: no fonts, lines long enough that nothing is filled into the next one.
rendered() { groff -man -Tascii -rLL=2000n -P-cbou "$1" 2>/dev/null; }
# Whitespace runs as one blank, none at either end.
squeezed() { tr '\n\t' '  ' | tr -s ' ' | sed 's/^ //; s/ $//'; }
# The lines of a block of the page: from the line that is `head` (or starts with `head` and a
# blank) to the next line indented as far or less.
block() {
  awk -v head="$1" '
    function indent(s) { match(s, /^ */); return RLENGTH }
    found && $0 != "" && indent($0) <= ind { exit }
    found { print; next }
    $0 == head || index($0, head " ") == 1 { found = 1; ind = indent($0); print }'
}
# The section of a help text: the lines after the line `title` up to the next empty line.
help_section() { awk -v title="$1" '$0 == title { on = 1; next } on && $0 == "" { exit } on { print }'; }

case "${1:-}" in
render)
  shift
  for page in "$@"; do
    warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $page"
    [ -z "$warnings" ] || fail "$page renders with warnings: $warnings"
    [ -n "$(rendered "$page")" ] || fail "$page renders empty"
  done
  finish
  ;;

varkel)
  varkel=$2 page=$3
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  text=$(rendered "$page")
  # The shell answers each line after a prompt (">>>" at the start of a line; the root help
  # printed at start-up holds ">>>" only indented). Answer i lands in $scratch/answer.i. The
  # device lock goes beside a socket in the scratch directory.
  ask() {
    rm -f "$scratch"/answer.*
    printf '%s\n' "$@" | VARKEL_VKEY="$scratch/vkey.sock" "$varkel" |
      awk -v dir="$scratch" '/^>>>/ { n++; sub(/^>>>/, "") } n { print > (dir "/answer." n) }'
  }

  ask -h
  groups=$(help_section Commands: <"$scratch/answer.1" | awk '{print $1}')
  [ -n "$groups" ] || fail "varkel -h lists no group"
  group_lines=()
  for g in $groups; do group_lines+=("$g -h"); done
  ask "${group_lines[@]}"
  i=0
  command_lines=()
  for g in $groups; do
    i=$((i + 1))
    answer="$scratch/answer.$i"
    section=$(block "   $g" <<<"$text")
    [ -n "$section" ] || { fail "the page has no section for the group $g"; continue; }
    group_help=$(sed -n '/^Usage:/,/^Options:/p' "$answer" | sed '1d;$d' | squeezed)
    grep -qF -- "$group_help" <<<"$(squeezed <<<"$section")" || fail "the section of $g lacks its help: $group_help"
    commands=$(help_section Commands: <"$answer" | awk '{print $1}')
    listed=$(grep -E "^       $g [^ ]+( |$)" <<<"$section" | awk '{print $2}')
    [ "$listed" = "$commands" ] ||
      fail "the commands of $g on the page are $(echo $listed), -h lists $(echo $commands)"
    for c in $commands; do command_lines+=("$g $c -h"); done
  done

  ask "${command_lines[@]}"
  i=0
  for line in "${command_lines[@]}"; do
    i=$((i + 1))
    answer="$scratch/answer.$i"
    command=${line% -h}
    entry=$(block "       $command" <<<"$text")
    [ -n "$entry" ] || { fail "the page has no entry for $command"; continue; }
    flat=$(squeezed <<<"$entry")
    usage=$(head -n 1 "$answer")
    arguments=${usage#*\[OPTIONS\]}
    tag=$(head -n 1 <<<"$entry" | squeezed)
    [ -z "$arguments" ] || [[ "$tag" == *"$arguments" ]] ||
      fail "the entry of $command is '$tag', its arguments are '$arguments'"
    help=$(sed -n '/^Usage:/,/^Options:/p' "$answer" | sed '1d;$d' | squeezed)
    grep -qF -- "$help" <<<"$flat" || fail "the entry of $command lacks its help: $help"
    # "-a, --algorithm [A|B]  Help.  [default: A]": the value's choices are shown bare on the page.
    while IFS= read -r row; do
      row=${row#  }
      name=${row%%  *}
      description=$(sed 's/^ *//' <<<"${row:${#name}}")
      [ "$name" = "-h, --help" ] && continue
      name=$(sed -E 's/ \[([^]]*)\]$/ \1/' <<<"$name")
      grep -qF -- "$(squeezed <<<"$name $description")" <<<"$flat" ||
        fail "the entry of $command lacks the option '$name' as -h shows it: $description"
    done < <(help_section Options: <"$answer")
  done
  finish
  ;;

vkey)
  vkey=$2 page=$3
  text=$(rendered "$page")
  usage=$("$vkey" --help 2>&1)
  options=$(sed -n '/varkel-vkey serve/,/varkel-vkey \[/p' <<<"$usage" | sed '$d' | squeezed |
    grep -oE -- '--[a-z-]+ [A-Z:]+')
  [ -n "$options" ] || fail "varkel-vkey --help shows no option of serve"
  section=$(block OPTIONS <<<"$text")
  while IFS= read -r option; do
    grep -qxF -- "       $option" <<<"$section" || fail "OPTIONS lacks $option"
  done <<<"$options"
  verbs=$(sed -n '/^verbs:/,/^profiles:/p' <<<"$usage" | sed '$d; s/^verbs://' | squeezed | sed 's/ | /\n/g')
  [ "$(wc -l <<<"$verbs")" -gt 10 ] || fail "varkel-vkey --help shows too few verbs: $verbs"
  section=$(block "CONTROL VERBS" <<<"$text")
  while IFS= read -r verb; do
    grep -qE -- "^       $(sed 's/[][|.*+?(){}^$\\]/\\&/g' <<<"$verb")( |$)" <<<"$section" ||
      fail "CONTROL VERBS lacks $verb"
  done <<<"$verbs"
  section=$(block PROFILES <<<"$text")
  for profile in $(sed -n 's/^profiles://p' <<<"$usage"); do
    grep -qE "^       $profile( |$)" <<<"$section" || fail "PROFILES lacks $profile"
  done
  finish
  ;;

*)
  echo "usage: check_pages.sh render PAGE... | varkel VARKEL PAGE | vkey VARKEL_VKEY PAGE" >&2
  exit 2
  ;;
esac
