// The one place where a PowerShell script runs: hidden, non-interactive,
// the script carried as UTF-16LE Base64 so it never passes through
// command-line quoting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "stick/common.h"

namespace stick {

// Put in front of every script: no progress records, stop at the first
// error, UTF-8 on standard output.
inline constexpr std::string_view kPowerShellPreamble =
    "$ProgressPreference = 'SilentlyContinue'\n"
    "$ErrorActionPreference = 'Stop'\n"
    "[Console]::OutputEncoding = [Text.Encoding]::UTF8\n";

// The attributes of a child process that shows no window.
base::ProcessAttrs hidden();

// The six arguments of powershell.exe for a script (without the preamble).
std::vector<std::string> powershellArgs(std::string_view script);

// The Base64 of the UTF-16LE form of preamble + script.
std::string encodeCommand(std::string_view script);

// Runs the script; on success the bytes it wrote to standard output,
// unchanged but for a leading UTF-8 byte-order mark. On failure one line: the first line of standard error and the
// cause in parentheses, e.g. "Access denied (exit status 1)".
Result<std::string> powershell(const Ctx& ctx, std::string_view script);

// The one-line error text of a failed run.
std::string processErrorText(const base::ProcessOutcome& outcome);

// Windows PowerShell writes the error records of a run with
// -EncodedCommand and a redirected standard error as CLIXML ("#< CLIXML"
// and then <Objs>…</Objs>): this gives the text of its error strings
// (<S S="Error">), unescaped. Any other text comes back as it is.
std::string decodeClixml(std::string_view err);

// The text without a leading UTF-8 byte-order mark.
std::string_view withoutBom(std::string_view text);

// The last n non-blank lines of a text, each trimmed, joined by spaces.
std::string lastLines(std::string_view text, int n);

}  // namespace stick
