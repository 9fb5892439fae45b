// Writes freeport's bash, zsh and fish completions, made from the option
// table, into the folder named by its one argument.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "command/options.h"
#include "command/report.h"

namespace {

using freeport::kOptions;
using freeport::Option;

// The held ports come from the listing tool beside freeport, as freeport
// itself finds it: the local address is the second field, the port follows
// its last colon. A listing that hangs must not hang the shell.
constexpr std::string_view kListPorts =
    "timeout 0.5 \"$netstat\" -ano 2>/dev/null |\n"
    "        awk '$1 == \"TCP\" || $1 == \"UDP\" { n = split($2, a, \":\"); "
    "if (a[n] != \"0\") print a[n] }' |\n"
    "        sort -un";

// The first line has no comment sign because each generator puts its own "# bash ", "# zsh " or "#
// fish " in front; the later lines carry theirs.
constexpr std::string_view kHeader =
    "completion for freeport, made at build time from its option table: its\n"
    "# options, and for a port the local ports held right now, read from the same\n"
    "# listing that freeport reads (../libexec/freeport/netstat beside it).\n";

// The English help on one line, for the shells that show it.
std::string description(const Option& option) {
    std::string text = freeport::optionHelp(option, false);
    for (char& c : text) {
        c = c == '\n' ? ' ' : c;
    }
    return text;
}

// Inside single quotes of any of the three shells.
std::string singleQuoted(std::string_view text, bool fish) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // A quote cannot be escaped inside single quotes in bash and zsh, so the string is
            // closed, an escaped quote added and the string reopened: it's becomes 'it'\''s', and
            // in fish 'it\'s'.
            out += fish ? "\\'" : "'\\''";
        } else if (c == '\\' && fish) {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Gathers two lists in one pass over the options: `words`, split by spaces for compgen -W, and
// `valued`, joined as a case pattern such as "-w | --wait". The pattern goes in front of a bare
// ")", so at least one option must land in it or the script won't parse.
std::string bash() {
    std::string words;
    std::string valued;
    for (const Option& option : kOptions) {
        for (std::string_view name : {option.shortName, option.longName}) {
            if (name.empty()) {
                continue;
            }
            words += words.empty() ? "" : " ";
            words += name;
            if (option.takesSeconds || option.id == freeport::OptionId::Only) {
                valued += valued.empty() ? "" : " | ";
                valued += name;
            }
        }
    }
    std::string out = "# bash ";
    out += kHeader;
    // `local` stands apart from the assignment because it would replace the exit status of `type
    // -P`, and `|| return` would then never fire.
    out +=
        "\n_freeport_held_ports() {\n"
        "    local freeport netstat\n"
        "    freeport=$(type -P freeport) || return\n"
        "    netstat=${freeport%/*}/../libexec/freeport/netstat\n"
        "    [[ -x $netstat ]] || return\n    ";
    // The pipeline reads a shell variable named netstat, so the text before it must have set one
    // in each of the three scripts.
    out += kListPorts;
    out +=
        "\n}\n\n_freeport() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
        "    case $prev in\n        ";
    out += valued;
    out +=
        ")\n            return  # a number of seconds, a pattern\n            ;;\n"
        "        --within)\n            mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n"
        "            return\n            ;;\n"
        "        --user)\n            mapfile -t COMPREPLY < <(compgen -u -- \"$cur\")\n"
        "            return\n            ;;\n    esac\n"
        "    if [[ $cur == -* ]]; then\n"
        "        mapfile -t COMPREPLY < <(compgen -W \"";
    out += words;
    // A leading colon is dropped before matching, so ":80" offers 8080 just as "80" does.
    out +=
        "\" -- \"$cur\")\n        return\n    fi\n"
        "    mapfile -t COMPREPLY < <(compgen -W \"$(_freeport_held_ports)\" -- "
        "\"${cur#:}\")\n}\n\ncomplete -F _freeport freeport\n";
    return out;
}

std::string zsh() {
    // The #compdef tag has to be the very first line, or zsh's compinit won't tie the file to the
    // command; the header therefore comes second.
    std::string out = "#compdef freeport\n# zsh ";
    out += kHeader;
    out +=
        "\n_freeport_held_ports() {\n"
        "    local freeport=${commands[freeport]}\n"
        "    local netstat=${freeport:h}/../libexec/freeport/netstat\n"
        "    [[ -n $freeport && -x $netstat ]] || return 1\n"
        "    local -a ports expl\n"
        "    ports=(${(f)\"$(";
    out += kListPorts;
    // The (f) flag opened above splits the output into one port per line. compset moves a typed
    // colon out of the match but keeps it on the command line.
    out +=
        ")\"})\n"
        "    compset -P ':'\n"
        "    _wanted ports expl 'port held now' compadd -a ports\n"
        "}\n\n"
        "_freeport() {\n"
        "    _arguments -s -S";
    for (const Option& option : kOptions) {
        // _arguments reads brackets and colons in a description as its own.
        std::string text;
        for (char c : description(option)) {
            if (c == '[' || c == ']' || c == ':' || c == '\\') {
                text += '\\';
            }
            text += c;
        }
        std::string described = "[" + text + "]";
        // What follows the description is ":message:action". The lone space as action shows the
        // message and offers no matches; an option that fits no case here takes no value.
        if (option.takesSeconds) {
            described += ":seconds: ";
        } else if (option.id == freeport::OptionId::Only) {
            described += ":pattern: ";
        } else if (option.id == freeport::OptionId::Within) {
            described += ":folder:_files -/";
        } else if (option.id == freeport::OptionId::User) {
            described += ":user:_users";
        }
        out += " \\\n        ";
        if (option.shortName.empty()) {
            out += singleQuoted(std::string(option.longName) + described, false);
        } else {
            std::string shortName(option.shortName);
            std::string longName(option.longName);
            // -w 5 or -w5; --wait 5 or --wait=5.
            out += singleQuoted("(" + shortName + " " + longName + ")", false) + "{" + shortName +
                   (option.takesSeconds ? "+" : "") + "," + longName +
                   (option.takesSeconds ? "=" : "") + "}" + singleQuoted(described, false);
        }
    }
    // The closing call matters on first use: zsh autoloads the file as the function's body, which
    // would otherwise only define _freeport and complete nothing.
    out += " \\\n        '*:port:_freeport_held_ports'\n}\n\n_freeport \"$@\"\n";
    return out;
}

std::string fish() {
    std::string out = "# fish ";
    out += kHeader;
    out +=
        "\nfunction __freeport_held_ports\n"
        "    set -l freeport (command -s freeport); or return\n"
        "    set -l netstat (string replace -r '/[^/]*$' '' -- $freeport)"
        "/../libexec/freeport/netstat\n"
        "    test -x $netstat; or return\n    ";
    out += kListPorts;
    out +=
        "\nend\n\n"
        "complete -c freeport -f\n";
    for (const Option& option : kOptions) {
        out += "complete -c freeport";
        if (!option.shortName.empty()) {
            out += " -s ";
            out += option.shortName.substr(1);
        }
        out += " -l ";
        // fish wants names without dashes. Every long name must start with "--"; one shorter than
        // two characters would make substr throw.
        out += option.longName.substr(2);
        out += option.takesSeconds || option.id == freeport::OptionId::Only ? " -x" : "";
        if (option.id == freeport::OptionId::Within) {
            out += " -x -a '(__fish_complete_directories)'";
        } else if (option.id == freeport::OptionId::User) {
            out += " -x -a '(__fish_complete_users)'";
        }
        out += " -d " + singleQuoted(description(option), true) + "\n";
    }
    out += "complete -c freeport -a '(__freeport_held_ports)' -d 'port held now'\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: completions FOLDER\n";
        return 2;
    }
    std::string folder = argv[1];
    // All three texts are built before the first file is opened.
    for (auto [name, text] : {std::pair{"freeport.bash", bash()}, std::pair{"_freeport", zsh()},
                              std::pair{"freeport.fish", fish()}}) {
        std::ofstream file(folder + "/" + name, std::ios::binary);
        file << text;
        // This one check covers a failed open, write or flush, since the stream keeps its error
        // state. The folder must already exist, and files written before a failure stay.
        if (!file.flush()) {
            std::cerr << "completions: cannot write " << folder << "/" << name << "\n";
            return 1;
        }
    }
    return 0;
}
