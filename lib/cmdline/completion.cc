/*
 * Answers what may follow a half-typed command line, by two routes. Executor::complete works at
 * run time: it finds the command, parses the words before the cursor, prints matching candidates
 * and ends with a ":N" line. The Write functions fill script templates with the program's name.
 * The zsh, fish and PowerShell scripts call back into complete, while the bash script carries the
 * command tree as generated functions, placed between a head of helpers and a tail that walks the
 * words. Rules on hidden, given, repeatable and aliased names thus exist both in complete and in
 * the bash generator with its helpers, and a change to one needs the same change in the other.
 */
#include "lib/cmdline/completion.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>
#include <sstream>

#include "lib/cmdline/executor.h"

namespace cmdline {

namespace {

// The first line of a help text, tabs made blanks and without the back
// quotes that name a flag's value: descriptions are one line of plain text.
std::string describe(std::string_view text) {
  // With no newline, find gives npos and substr keeps the whole text. Newlines and tabs must not
  // survive, since the answer uses a newline to end a candidate and a tab to part it from its
  // description.
  std::string d(text.substr(0, text.find('\n')));
  std::replace(d.begin(), d.end(), '\t', ' ');
  std::erase(d, '`');
  return d;
}

bool repeatable(const Flag& f) {
  // Goes by the type's name: a part of it is enough for "Slice" and "Array", while
  // "stringToString" must match whole. Both complete and writeBashFunctions rely on this to offer
  // a flag again after it was given.
  std::string_view t = f.value->Type();
  return t.find("Slice") != t.npos || t.find("Array") != t.npos || t == "stringToString";
}

}  // namespace

// The cases are tried in order: unknown command, value of the preceding flag, flag name, then
// subcommands together with the command's own arguments. The first three return early, so each
// return has to write the closing ":N" line itself; the scripts discard an answer that lacks it.
void Executor::complete(Command& root, const Args& words, bool descriptions, std::ostream& out) {
  std::string current = words.empty() ? "" : words.back();
  // The word under completion is held back, as it is unfinished and would confuse the lookup. With
  // no words at all the range stays empty and current is "", so the answer is the same as for one
  // empty word.
  Found found = find(root, Args(words.begin(), words.end() - (words.empty() ? 0 : 1)));
  int directive = 0;
  // Writes without checking: the callers compare the candidate with current first. The tab appears
  // only when there is a description to follow it.
  auto offer = [&](std::string_view candidate, std::string_view text) {
    out << candidate;
    if (descriptions && !text.empty()) out << '\t' << describe(text);
    out << '\n';
  };
  // Words that lead to no command, such as "nope" before the cursor, give just ":4", so the shell
  // does not offer file names either.
  if (found.error) {
    out << ':' << kNoFiles << '\n';
    return;
  }
  Command& cmd = *found.command;
  // Has to come before allFlags, so that the help flag is among the flags gathered.
  cmd.ensureHelpFlag();
  std::vector<Flag*> flags = cmd.allFlags();
  // Looks only at the words before the cursor. Once "--" is among them, a current word beginning
  // with "-" is an argument, and neither flags nor subcommands are offered.
  bool afterDash = std::find(found.rest.begin(), found.rest.end(), "--") != found.rest.end();
  // For "projects list --output" and an empty current word, the last finished word still wants one
  // more, so current is its value. This must be settled before the test for a leading "-", because
  // a value may begin with one too.
  if (!afterDash && !found.rest.empty() && flagValueWords(flags, found.rest.back()) == 1) {
    out << ':' << directive << '\n';  // a flag's value: whatever the shell offers
    return;
  }
  // Parsing marks the flags already given; its errors do not matter here.
  std::ostringstream notices;
  // The notices go to a stream of their own to keep them out of the answer. If parsing fails,
  // positional tests false: subcommands and arguments are then skipped, but flags are still
  // offered.
  auto positional = ParseFlags(flags, found.rest, notices);
  if (!afterDash && current.starts_with('-')) {
    // A word with "=", such as "--output=", is already at the flag's value: nothing is listed and
    // the directive stays 0, which leaves file names to the shell.
    if (current.find('=') == std::string::npos) {
      std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
      for (Flag* f : flags) {
        // The changed mark comes from ParseFlags above. After "-o json" the word "--o" finds
        // nothing, whereas after "-p 80" the word "--p" still finds --port, whose type is
        // repeatable.
        if (f->hidden || !f->deprecated.empty() || (f->changed && !repeatable(*f))) continue;
        std::string longForm = "--" + f->name;
        // Both forms are tested against the same prefix: "-" matches the two of them, "--o" only a
        // long form, and "-o" only the shorthand, as "--output" does not begin with "-o".
        if (longForm.starts_with(current)) offer(longForm, f->usage);
        std::string shortForm = f->shorthand ? std::string{'-', f->shorthand} : "";
        if (!shortForm.empty() && shortForm.starts_with(current)) offer(shortForm, f->usage);
      }
      directive = kNoFiles;
    }
    out << ':' << directive << '\n';
    return;
  }
  // Subcommands can only stand directly after their command, so one positional argument before the
  // cursor rules them out.
  if (!afterDash && positional && positional->empty() && !cmd.Commands().empty()) {
    std::vector<Command*> subs = sorted(cmd);
    // The help command is kept even when it does not count as available.
    std::erase_if(subs, [](Command* c) { return !c->IsAvailable() && !c->isHelpCommand_; });
    // Aliases need a second pass, since whether a name fits is known only after all names were
    // tried. "s" gives just services, but "svc" fits no name and so gives the alias svc with the
    // description of services.
    bool any = false;
    for (Command* c : subs) {
      if (c->Name().starts_with(current)) {
        offer(c->Name(), c->shortHelp);
        any = true;
      }
    }
    for (Command* c : subs) {
      for (const std::string& alias : c->aliases)
        if (!any && alias.starts_with(current)) offer(alias, c->shortHelp);
    }
    // A command that cannot run by itself has no use for a file name as argument, so the shell is
    // told not to fall back to them.
    if (!cmd.Runnable()) directive = kNoFiles;
  }
  // The callback gets the finished arguments only, not the word under completion; filtering by
  // that word happens here. It also runs when subcommands were offered above, and its candidates
  // are added to them.
  if (positional && cmd.completeArgs) {
    for (const std::string& c : cmd.completeArgs(cmd, *positional)) {
      // "cart\tThe shopping cart" has its tab at 4, giving the name "cart" and the rest from 5 as
      // description. Without a tab, as in "checkout", substr(0, npos) keeps the whole entry and
      // the description is empty. Only the name is matched against current.
      size_t tab = c.find('\t');
      std::string_view name = std::string_view(c).substr(0, tab);
      if (name.starts_with(current))
        offer(name, tab == std::string::npos ? "" : std::string_view(c).substr(tab + 1));
    }
  }
  out << ':' << directive << '\n';
}

namespace {

// Script templates: @PROG@ is the program's name, @FUNC@ the same fit for a
// shell function name.
// The whole tree is written into the script, one function a command that sets
// what may follow it; the script walks the typed words through those
// functions and asks the program only for the arguments that it finds at run
// time (commands with completeArgs).
constexpr std::string_view kBashHead =
    R"SCRIPT(# bash completion for @PROG@                              -*- shell-script -*-
#
# Load it with: source <(@PROG@ completion bash)
# Commands and flags are named here; @PROG@ itself is asked
# ("@PROG@ __completeNoDesc WORDS...") only for arguments it finds at run time.

__@FUNC@_init_completion()
{
    COMPREPLY=()
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur prev words cword
        return 0
    fi
    # Readline splits words at COMP_WORDBREAKS too, so "--context=dev" arrives
    # as three words: a word that no blank parts from the one before belongs
    # to it.
    local line=${COMP_LINE:0:COMP_POINT} rest piece i
    words=()
    for (( i = 0; i <= COMP_CWORD; i++ )); do
        rest=${line#"${line%%[![:space:]]*}"}
        piece=${COMP_WORDS[i]}
        (( i == COMP_CWORD )) && piece=$rest
        if (( i > 0 )) && [[ $rest == "$line" ]]; then
            words[-1]+=$piece
        else
            words+=("$piece")
        fi
        line=${rest#"$piece"}
    done
    cword=$(( ${#words[@]} - 1 ))
    cur=${words[cword]}
    prev=${words[cword-1]}
}

__@FUNC@_contains_word()
{
    local word=$1 w
    shift
    for w in "$@"; do
        [[ $w == "$word" ]] && return 0
    done
    return 1
}

# The long form of a flag as typed ("-o" becomes "--output").
__@FUNC@_long_flag()
{
    local i
    for (( i = 0; i < ${#shorthands[@]}; i += 2 )); do
        if [[ ${shorthands[i]} == "$1" ]]; then
            long_flag=${shorthands[i+1]}
            return
        fi
    done
    long_flag=$1
}

# A flag word at words[c], and the word of its value when it takes the next one.
__@FUNC@_handle_flag()
{
    local word=${words[c]} long_flag name i
    c=$((c+1))
    if [[ $word == --* ]]; then
        name=${word%%=*}
        given_flags+=("$name")
        __@FUNC@_contains_word "$name" "${local_nonpersistent_flags[@]}" && commands=()
        [[ $word == *=* ]] && return
        __@FUNC@_contains_word "$name" "${two_word_flags[@]}" || return
    else
        # A run of shorthands: "-vq", "-ojson", "-vo json".
        for (( i = 1; i < ${#word}; i++ )); do
            __@FUNC@_long_flag "-${word:i:1}"
            given_flags+=("$long_flag")
            __@FUNC@_contains_word "$long_flag" "${local_nonpersistent_flags[@]}" && commands=()
            if __@FUNC@_contains_word "$long_flag" "${two_word_flags[@]}"; then
                (( i + 1 == ${#word} )) && break
                return
            fi
        done
        (( i == ${#word} )) && return
    fi
    # The next word is the flag's value.
    if (( c == cword )); then
        flag_value=1
    fi
    c=$((c+1))
}

__@FUNC@_handle_command()
{
    local name=${words[c]} next i
    if (( c == 0 )); then
        next=_@FUNC@_root_command
    else
        for (( i = 0; i < ${#command_aliases[@]}; i += 2 )); do
            [[ ${command_aliases[i]} == "$name" ]] && name=${command_aliases[i+1]}
        done
        next=_${last_command}_${name//[^a-zA-Z0-9_-]/_}
    fi
    c=$((c+1))
    declare -F "$next" >/dev/null && "$next"
}

# Arguments that only the program knows: it is asked, as the other shells ask it for
# everything.
__@FUNC@_handle_dynamic()
{
    local out directive candidate
    out=$("${words[0]}" __completeNoDesc "${words[@]:1:cword-1}" "$cur" 2>/dev/null) || return 0
    directive=${out##*:}
    out=${out%:*}
    case $directive in
        '' | *[!0-9]*) return 0 ;;
    esac
    while IFS='' read -r candidate; do
        [[ -n $candidate && $candidate == "$cur"* ]] && COMPREPLY+=("$candidate")
    done <<<"$out"
    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( ${#COMPREPLY[@]} == 0 && (directive & 4) )); then
        compopt +o default 2>/dev/null
    fi
}

__@FUNC@_handle_reply()
{
    local candidate long_flag
    if [[ $cur == -* && -z $after_dash ]]; then
        # After "=" comes the flag's value: file names.
        [[ $cur == *=* ]] && return 0
        for candidate in "${flags[@]}"; do
            [[ $candidate == "$cur"* ]] || continue
            # A flag given already is not offered again, unless it repeats.
            __@FUNC@_long_flag "${candidate%=}"
            if __@FUNC@_contains_word "$long_flag" "${given_flags[@]}" &&
                ! __@FUNC@_contains_word "$long_flag" "${repeatable_flags[@]}"; then
                continue
            fi
            COMPREPLY+=("$candidate")
        done
        # A flag that takes a value is offered with its "=", the value to follow without a blank.
        if (( ${#COMPREPLY[@]} == 1 )) && [[ ${COMPREPLY[0]} == *= ]]; then
            compopt -o nospace 2>/dev/null
        fi
        return 0
    fi
    (( flag_value )) && return 0
    for candidate in "${commands[@]}"; do
        [[ $candidate == "$cur"* ]] && COMPREPLY+=("$candidate")
    done
    [[ -n $has_dynamic ]] && __@FUNC@_handle_dynamic
    for candidate in "${required_flags[@]}"; do
        __@FUNC@_contains_word "${candidate%=}" "${given_flags[@]}" && continue
        [[ $candidate == "$cur"* ]] && COMPREPLY+=("$candidate")
    done
    if declare -F __ltrim_colon_completions >/dev/null 2>&1; then
        __ltrim_colon_completions "$cur"
    fi
    return 0
}

)SCRIPT";

// The locals declared here are the state shared by the helpers and the generated functions, which
// see them through bash's dynamic scoping. The loop handles the words before the cursor, and each
// branch must move c forward or it would not end. For "prog -o json svc " c goes 0, 1, 3, 4: the
// root function sets the lists, the flag takes two words, and svc is mapped to services, whose
// function replaces the lists. Only then does the reply match the current word. "-o default" gives
// file names when COMPREPLY stays empty.
constexpr std::string_view kBashTail = R"SCRIPT(__start_@FUNC@()
{
    local cur prev words cword
    __@FUNC@_init_completion || return
    local c=0 last_command= has_dynamic= flag_value=0 after_dash= word
    local commands=() command_aliases=() flags=() two_word_flags=() shorthands=()
    local repeatable_flags=() local_nonpersistent_flags=() required_flags=() given_flags=()
    while (( c < cword )); do
        word=${words[c]}
        if (( c == 0 )); then
            __@FUNC@_handle_command
        elif [[ -n $after_dash ]]; then
            c=$((c+1))
        elif [[ $word == -- ]]; then
            # What follows are arguments.
            after_dash=1
            commands=()
            c=$((c+1))
        elif [[ $word == -?* ]]; then
            __@FUNC@_handle_flag
        elif __@FUNC@_contains_word "$word" "${commands[@]}" ||
            { (( ${#commands[@]} )) && __@FUNC@_contains_word "$word" "${command_aliases[@]}"; }; then
            __@FUNC@_handle_command
        else
            # An argument: no subcommand follows it.
            commands=()
            c=$((c+1))
        fi
    done
    __@FUNC@_handle_reply
}

complete -o default -F __start_@FUNC@ @PROG@
)SCRIPT";

// The last line of the answer must be ":" and a number, or the function gives up. Colons in a name
// are escaped because _describe takes the first bare one as the start of the description:
// "cart\tThe shopping cart" becomes "cart:The shopping cart". The check of funcstack at the end
// lets one text serve both ways: autoloaded from $fpath it completes at once, sourced it only
// registers itself.
constexpr std::string_view kZsh = R"SCRIPT(#compdef @PROG@
# zsh completion for @PROG@: save it as _@PROG@ in a directory of $fpath, or
# source it after compinit. The candidates come from @PROG@ itself.

_@PROG@()
{
    local out directive line name desc
    local -a lines candidates
    out=$("${words[1]}" __complete "${(@)words[2,CURRENT]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    directive=${lines[-1]#:}
    [[ $directive == <-> ]] || return 1
    for line in "${(@)lines[1,-2]}"; do
        [[ -n $line ]] || continue
        name=${line%%$'\t'*}
        desc=
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        name=${name//:/\\:}
        if [[ -n $desc ]]; then
            candidates+=("$name:$desc")
        else
            candidates+=("$name")
        fi
    done
    if (( ${#candidates} )); then
        if (( directive & 2 )); then
            _describe -t values 'completions' candidates -S ''
        else
            _describe -t values 'completions' candidates
        fi
        return
    fi
    (( directive & 4 )) && return 1
    # A flag's value after "=": file names for the part behind it.
    [[ $PREFIX == -*=* ]] && compset -P 1 '*='
    _files
}

if [[ ${funcstack[1]-} == _@PROG@ ]]; then
    _@PROG@ "$@"
else
    compdef _@PROG@ @PROG@
fi
)SCRIPT";

// Candidates are printed unchanged, since fish itself reads a tab as the start of a description.
// "-f" turns off fish's own file names, so the function has to supply them when there is no
// candidate and bit 4 is clear. For "--output=/tmp/a" the flag part is 9 characters long, so the
// path starts at 10, and the flag is put back in front of each result.
constexpr std::string_view kFish =
    R"SCRIPT(# fish completion for @PROG@: save it as ~/.config/fish/completions/@PROG@.fish,
# or load it with: @PROG@ completion fish | source
# The candidates come from @PROG@ itself.

function __@FUNC@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($tokens[1] __complete $tokens[2..-1] "$current" 2>/dev/null)
    or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    string match -qr '^[0-9]+$' -- "$directive"
    or return
    set -e out[-1]
    if test (count $out) -gt 0
        printf '%s\n' $out
    else if test (math "bitand($directive, 4)") -eq 0
        # A flag's value after "=": file names, the flag kept in front.
        set -l flag (string match -r -- '^-[^=]*=' "$current")
        if test -n "$flag"
            __fish_complete_path (string sub -s (math (string length -- "$flag") + 1) -- "$current") |
                string replace -r -- '^' "$flag"
        else
            __fish_complete_path "$current"
        end
    end
end

complete -c @PROG@ -f -a '(__@FUNC@_complete)'
)SCRIPT";

// Only elements that end at or before the cursor are sent. At a blank there is no element for the
// word under completion, so an empty one is added; otherwise the program would take the last
// finished word as the one to complete. Asking without descriptions means a whole line is the
// candidate.
constexpr std::string_view kPowerShell =
    R"SCRIPT(# PowerShell completion for @PROG@: add it to your profile, or load it with
#   @PROG@ completion powershell | Out-String | Invoke-Expression
# The candidates come from @PROG@ itself.

Register-ArgumentCompleter -Native -CommandName '@PROG@' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $elements = @($commandAst.CommandElements |
        Where-Object { $_.Extent.EndOffset -le $cursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $program = $elements[0]
    $words = @()
    if ($elements.Count -gt 1) { $words = @($elements[1..($elements.Count - 1)]) }
    if ($wordToComplete -eq '') {
        # Before 7.3 PowerShell drops empty arguments to native programs.
        if ($PSVersionTable.PSVersion -ge [version]'7.3' -and $PSNativeCommandArgumentPassing -ne 'Legacy') {
            $words += ''
        } else {
            $words += '""'
        }
    }
    $out = @(& $program __completeNoDesc @words 2>$null)
    if ($out.Count -eq 0) { return }
    if (-not ($out[-1] -match '^:(\d+)$')) { return }
    $directive = [int]$Matches[1]
    $candidates = @($out | Select-Object -First ($out.Count - 1) |
        Where-Object { $_.StartsWith($wordToComplete) })
    if ($candidates.Count -eq 0 -and ($directive -band 4)) {
        # Something must be returned, or PowerShell offers file names.
        ''
        return
    }
    $candidates | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
)SCRIPT";

// The name of `prog` fit for a shell function: letters, digits and "_".
std::string functionName(std::string_view prog) {
  // "my-tool" becomes "my_tool". The cast matters because isalnum is undefined for negative char
  // values. Command names in writeBashFunctions follow a different rule, which keeps "-".
  std::string func(prog);
  for (char& c : func)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return func;
}

void writeScript(std::string_view script, std::string_view prog, std::string& out) {
  // One pass from left to right: "_@PROG@()" gives "_", the name, then "()". Inserted names go
  // straight to out and are not scanned again, so an "@" in a name cannot be taken for a marker.
  // Only the local view is shortened, and the template stays as it is.
  std::string func = functionName(prog);
  for (size_t at; (at = script.find('@')) != std::string_view::npos;) {
    out += script.substr(0, at);
    script.remove_prefix(at);
    if (script.starts_with("@PROG@")) {
      out += prog;
      script.remove_prefix(6);
    } else if (script.starts_with("@FUNC@")) {
      out += func;
      script.remove_prefix(6);
    } else {
      // The scripts are full of other "@" signs, as in "${words[@]}". Stepping over just this one
      // keeps the loop moving and still finds a marker right behind it.
      out += '@';
      script.remove_prefix(1);
    }
  }
  out += script;
}

void writeScript(std::string_view script, const Command& root, std::ostream& out) {
  std::string text;
  writeScript(script, root.Name(), text);
  out << text;
}

// A word for the shell: as it is when it needs no quotes, else in single quotes.
std::string shellWord(std::string_view word) {
  // An empty word counts as not plain: it has to be written as '' or the shell would see no word
  // at all.
  bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_-=.,:/+@%", c);
  });
  if (plain) return std::string(word);
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// An empty list is written too, as "name=()". That clears what the parent command's function had
// set, which would otherwise still be offered below it.
void writeArray(std::string& out, std::string_view name, const std::vector<std::string>& words) {
  out += "    ";
  out += name;
  out += "=(";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += shellWord(words[i]);
  }
  out += ")\n";
}

// The function `function` that sets what may follow `cmd`, then those of its
// subcommands, named "_" `path` "_" and their names.
void writeBashFunctions(Command& cmd, const std::string& function, const std::string& path,
                        std::string& out) {
  // As in complete, the help flag must exist before the flags are gathered.
  Executor::ensureHelpFlag(cmd);
  std::vector<Command*> subs = Executor::sorted(cmd);
  // The same choice of subcommands as in complete. A command left out here gets no function
  // either, nor do those below it.
  std::erase_if(subs, [](Command* c) { return !c->IsAvailable() && !Executor::isHelpCommand(*c); });
  std::vector<std::string> commands, aliases, flags, twoWords, shorthands, repeated, local,
      required;
  for (Command* c : subs) {
    commands.emplace_back(c->Name());
    // Pairs in one flat list, alias first: "svc services". The script steps through it by two, so
    // both halves must be added together; shorthands below has the same layout, as in "-o
    // --output".
    for (const std::string& a : c->aliases) {
      aliases.push_back(a);
      aliases.emplace_back(c->Name());
    }
  }
  // The flags of the whole line down to cmd are listed again for each command, so a function can
  // replace the lists instead of adding to them.
  std::vector<Flag*> all = Executor::allFlags(cmd);
  std::sort(all.begin(), all.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  for (Flag* f : all) {
    std::string longForm = "--" + f->name;
    // A flag without an implied value needs one from the command line. The script then skips the
    // next word, unless the value came with "=" or inside a run of shorthands.
    bool takesValue = f->impliedValue.empty();
    // Hidden flags are not offered, but their values must still be stepped over.
    if (takesValue) twoWords.push_back(longForm);
    if (f->shorthand) {
      shorthands.push_back(std::string{'-', f->shorthand});
      shorthands.push_back(longForm);
    }
    // The skip has to stay below two_word_flags and shorthands: a hidden or deprecated flag may
    // still be typed, and the script must know how many words it takes.
    if (f->hidden || !f->deprecated.empty()) continue;
    // The trailing "=" is for the offer only; the script strips it before comparing with
    // given_flags. That is why repeated and twoWords hold the bare name.
    flags.push_back(takesValue ? longForm + "=" : longForm);
    if (f->shorthand) flags.push_back(std::string{'-', f->shorthand});
    if (repeatable(*f)) repeated.push_back(longForm);
    if (f->required) required.push_back(takesValue ? longForm + "=" : longForm);
  }
  // Once one of the command's own flags is typed, the script empties its list of subcommands.
  for (const auto& f : cmd.Flags().All()) local.push_back("--" + f->name);
  out += function + "()\n{\n";
  // The script builds the next function's name from last_command, so path must match the prefix
  // used in the recursion below. For prog, services and deploy the functions are
  // _prog_root_command, _prog_services and _prog_services_deploy, the last with
  // last_command=prog_services_deploy.
  out += "    last_command=" + shellWord(path) + "\n";
  writeArray(out, "commands", commands);
  writeArray(out, "command_aliases", aliases);
  writeArray(out, "flags", flags);
  writeArray(out, "two_word_flags", twoWords);
  writeArray(out, "shorthands", shorthands);
  writeArray(out, "repeatable_flags", repeated);
  writeArray(out, "local_nonpersistent_flags", local);
  writeArray(out, "required_flags", required);
  // Written in both cases, so that a parent's has_dynamic does not carry over to a subcommand
  // without completeArgs.
  out += cmd.completeArgs ? "    has_dynamic=1\n" : "    has_dynamic=\n";
  out += "}\n\n";
  for (Command* c : subs) {
    std::string name(c->Name());
    // Must replace the same characters as ${name//[^a-zA-Z0-9_-]/_} in the script's
    // _handle_command: "a.b" becomes "a_b" on both sides. If the two differ, the script finds no
    // function and keeps offering what the parent allows.
    for (char& ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-') ch = '_';
    writeBashFunctions(*c, "_" + path + "_" + name, path + "_" + name, out);
  }
}

}  // namespace

void WriteBashCompletion(Command& root, std::ostream& out) {
  // As a run of the program has it, also when the script is written outside one.
  Executor::addHelpCommand(root);
  std::string script;
  writeScript(kBashHead, root.Name(), script);
  std::string func = functionName(root.Name());
  // The root's function name is fixed, because _handle_command calls it by that name for word 0,
  // whatever the program was typed as.
  writeBashFunctions(root, "_" + func + "_root_command", func, script);
  writeScript(kBashTail, root.Name(), script);
  out << script;
}
// A const root is enough for these three: their scripts take only its name, while the bash writer
// adds the help command and flags to the tree.
void WriteZshCompletion(const Command& root, std::ostream& out) { writeScript(kZsh, root, out); }
void WriteFishCompletion(const Command& root, std::ostream& out) { writeScript(kFish, root, out); }
void WritePowerShellCompletion(const Command& root, std::ostream& out) {
  writeScript(kPowerShell, root, out);
}

}  // namespace cmdline
