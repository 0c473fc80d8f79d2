// SPDX-License-Identifier: GPL-2.0-or-later
// Writes lineconf's bash completion: the command words, which of them take an
// argument or a '^', and the UART names come from lineconf's own tables, so
// the completion offers exactly what the program accepts.
// Usage: lineconf_completion TEMPLATE OUTPUT
#include <cstdio>
#include <cstring>
#include <string>

#include "lineconf.h"

namespace {

// Builds the whole completion script in one string before the output file is opened, so a bad
// table word or an unreadable template leaves an existing output untouched. Table words go through
// quote, which collects them in space-separated lists, and put_array wraps the lists as bash
// arrays. The template is appended byte for byte behind these definitions. Failures met on the way
// end the run with the status that fail returns.
int fail(const char* what, const char* path) {
    std::fprintf(stderr, "lineconf_completion: %s %s\n", what, path);
    return 1;
}

// One bash array of single-quoted words.
void put_array(std::string& out, const char* name, const std::string& words) {
    out += name;
    out += "=(";
    out += words;
    out += ")\n";
}

// Bash has no escape inside single quotes, so a word holding one is refused and the list stays as
// it was. Two accepted words a and b give 'a' 'b'.
bool quote(std::string& list, const char* word) {
    if (std::strchr(word, '\'') != nullptr)
        return false;
    if (!list.empty())
        list += ' ';
    list += '\'';
    list += word;
    list += '\'';
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace lineconf;
    if (argc != 3) {
        std::fputs("usage: lineconf_completion TEMPLATE OUTPUT\n", stderr);
        return 2;
    }
    std::string commands, takes_argument, invertible, uarts, set_multiport, uart;
    for (const KeywordEntry* row = keyword_table; row->keyword != nullptr; ++row) {
        bool ok = quote(commands, row->keyword);
        if (row->attrs & ATTR_TAKES_ARG)
            ok = ok && quote(takes_argument, row->keyword);
        if (row->attrs & ATTR_INVERTIBLE)
            ok = ok && quote(invertible, row->keyword);
        // The first row of this kind supplies the word. The quotes make the string non-empty, so
        // later rows of the same kind are passed over.
        if (row->kind == KIND_SET_MULTIPORT && set_multiport.empty())
            ok = ok && quote(set_multiport, row->keyword);
        if (row->kind == KIND_UART && uart.empty())
            ok = ok && quote(uart, row->keyword);
        if (!ok)
            return fail("a quote in the keyword", row->keyword);
    }
    // This table ends at type -1, not at a null name as the keyword table does.
    for (const UartName* row = uart_names; row->type != -1; ++row)
        if (!quote(uarts, row->name))
            return fail("a quote in the UART name", row->name);

    std::string out =
        "# bash completion for lineconf                               -*- shell-script -*-\n"
        "# Generated at build time from lineconf's tables and completions/lineconf.in.\n\n";
    put_array(out, "_lineconf_commands", commands);
    put_array(out, "_lineconf_takes_argument", takes_argument);
    put_array(out, "_lineconf_invertible", invertible);
    put_array(out, "_lineconf_uarts", uarts);
    // A single word, not an array; it already carries its quotes. Without a matching row the
    // variable is assigned nothing.
    out += "_lineconf_set_multiport=" + set_multiport + "\n";
    out += "_lineconf_uart=" + uart + "\n";

    std::FILE* in = std::fopen(argv[1], "r");
    if (in == nullptr)
        return fail("cannot read", argv[1]);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        out.append(buffer, n);
    // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart,
    // and it must be asked before fclose.
    bool read_ok = std::ferror(in) == 0;
    std::fclose(in);
    if (!read_ok)
        return fail("cannot read", argv[1]);

    std::FILE* file = std::fopen(argv[2], "w");
    if (file == nullptr)
        return fail("cannot write", argv[2]);
    bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    // Buffered bytes may reach the disk only in fclose, so its result counts too. It stands first
    // so that the file is closed even after a short write.
    if (std::fclose(file) != 0 || !written)
        return fail("cannot write", argv[2]);
    return 0;
}
