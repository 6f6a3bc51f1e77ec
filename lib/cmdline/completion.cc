#include "lib/cmdline/completion.h"

#include <algorithm>
#include <cctype>
#include <ostream>
#include <sstream>

#include "lib/cmdline/executor.h"

namespace cmdline {

namespace {

// The first line of a help text, tabs made blanks and without the back
// quotes that name a flag's value: descriptions are one line of plain text.
std::string describe(std::string_view text) {
  std::string d(text.substr(0, text.find('\n')));
  std::replace(d.begin(), d.end(), '\t', ' ');
  std::erase(d, '`');
  return d;
}

bool repeatable(const Flag& f) {
  std::string_view t = f.value->type();
  return t.find("Slice") != t.npos || t.find("Array") != t.npos || t == "stringToString";
}

}  // namespace

void Executor::complete(Command& root, const Args& words, bool descriptions, std::ostream& out) {
  std::string current = words.empty() ? "" : words.back();
  Found found = find(root, Args(words.begin(), words.end() - (words.empty() ? 0 : 1)));
  int directive = 0;
  auto offer = [&](std::string_view candidate, std::string_view text) {
    out << candidate;
    if (descriptions && !text.empty()) out << '\t' << describe(text);
    out << '\n';
  };
  if (found.error) {
    out << ':' << kNoFiles << '\n';
    return;
  }
  Command& cmd = *found.command;
  cmd.ensureHelpFlag();
  std::vector<Flag*> flags = cmd.allFlags();
  bool afterDash = std::find(found.rest.begin(), found.rest.end(), "--") != found.rest.end();
  if (!afterDash && !found.rest.empty() && flagValueWords(flags, found.rest.back()) == 1) {
    out << ':' << directive << '\n';  // a flag's value: whatever the shell offers
    return;
  }
  // Parsing marks the flags already given; its errors do not matter here.
  std::ostringstream notices;
  auto positional = parseFlags(flags, found.rest, notices);
  if (!afterDash && current.starts_with('-')) {
    if (current.find('=') == std::string::npos) {
      std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
      for (Flag* f : flags) {
        if (f->hidden || !f->deprecated.empty() || (f->changed && !repeatable(*f))) continue;
        std::string longForm = "--" + f->name;
        if (longForm.starts_with(current)) offer(longForm, f->usage);
        std::string shortForm = f->shorthand ? std::string{'-', f->shorthand} : "";
        if (!shortForm.empty() && shortForm.starts_with(current)) offer(shortForm, f->usage);
      }
      directive = kNoFiles;
    }
    out << ':' << directive << '\n';
    return;
  }
  if (!afterDash && positional && positional->empty() && !cmd.commands().empty()) {
    std::vector<Command*> subs = sorted(cmd);
    std::erase_if(subs, [](Command* c) { return !c->isAvailable() && !c->isHelpCommand_; });
    bool any = false;
    for (Command* c : subs) {
      if (c->name().starts_with(current)) {
        offer(c->name(), c->shortHelp);
        any = true;
      }
    }
    for (Command* c : subs) {
      for (const std::string& alias : c->aliases)
        if (!any && alias.starts_with(current)) offer(alias, c->shortHelp);
    }
    if (!cmd.runnable()) directive = kNoFiles;
  }
  out << ':' << directive << '\n';
}

namespace {

// Script templates: @PROG@ is the program's name, @FUNC@ the same fit for a
// shell function name.
constexpr std::string_view kBash =
    R"SCRIPT(# bash completion for @PROG@                              -*- shell-script -*-
#
# Load it with: source <(@PROG@ completion bash)
# The candidates come from @PROG@ itself ("@PROG@ __completeNoDesc WORDS...").

__@FUNC@_complete()
{
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur words cword
    else
        # Readline splits words at COMP_WORDBREAKS too, so "--context=dev"
        # arrives as three words: a word that no blank parts from the one
        # before belongs to it.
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
    fi

    local out
    out=$("${words[0]}" __completeNoDesc "${words[@]:1:cword-1}" "$cur" 2>/dev/null) || return 0
    local directive=${out##*:}
    out=${out%:*}
    case $directive in
        '' | *[!0-9]*) return 0 ;;
    esac

    COMPREPLY=()
    local candidate
    while IFS='' read -r candidate; do
        [[ -n $candidate && $candidate == "$cur"* ]] && COMPREPLY+=("$candidate")
    done <<<"$out"

    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( ${#COMPREPLY[@]} == 0 && (directive & 4) )); then
        compopt +o default 2>/dev/null
    fi
    if declare -F __ltrim_colon_completions >/dev/null 2>&1; then
        __ltrim_colon_completions "$cur"
    fi
    return 0
}

complete -o default -F __@FUNC@_complete @PROG@
)SCRIPT";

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

void writeScript(std::string_view script, const Command& root, std::ostream& out) {
  std::string prog(root.name()), func = prog;
  for (char& c : func)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  for (size_t at; (at = script.find('@')) != std::string_view::npos;) {
    out << script.substr(0, at);
    script.remove_prefix(at);
    if (script.starts_with("@PROG@")) {
      out << prog;
      script.remove_prefix(6);
    } else if (script.starts_with("@FUNC@")) {
      out << func;
      script.remove_prefix(6);
    } else {
      out << '@';
      script.remove_prefix(1);
    }
  }
  out << script;
}

}  // namespace

void writeBashCompletion(const Command& root, std::ostream& out) { writeScript(kBash, root, out); }
void writeZshCompletion(const Command& root, std::ostream& out) { writeScript(kZsh, root, out); }
void writeFishCompletion(const Command& root, std::ostream& out) { writeScript(kFish, root, out); }
void writePowerShellCompletion(const Command& root, std::ostream& out) {
  writeScript(kPowerShell, root, out);
}

}  // namespace cmdline
