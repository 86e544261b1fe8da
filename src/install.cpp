// SPDX-License-Identifier: GPL-3.0-or-later
#include "install.h"

#include "fatal.h"
#include "process.h"
#include "text.h"

#include <optional>
#include <string.h>

namespace fenceloom {

std::vector<std::string> split_reload_command(std::string_view line)
{
    std::vector<std::string> words;
    for (;;) {
        std::size_t space = line.find(' ');
        words.emplace_back(line.substr(0, space));
        if (space == std::string_view::npos)
            return words;
        line.remove_prefix(space + 1);
    }
}

namespace {

std::string base_name(std::string_view program)
{
    // npos + 1 is 0 for a name without a slash.
    program.remove_prefix(program.rfind('/') + 1);
    return std::string(program);
}

// "nft was ended by signal 9 (Killed)\n". A check killed by the OOM killer
// writes nothing, and must not pass for a check that found nothing wrong.
std::string describe_signal_end(std::string_view program, int signal)
{
    // The base name, so the answer reads the same whatever path the
    // settings give.
    const char* name = sigdescr_np(signal);
    return base_name(program) + " was ended by signal " + std::to_string(signal) + " (" +
           (name ? name : "unknown signal") + ")\n";
}

// Runs one step; its standard error text when it failed, nothing when it
// passed. The step's own complaint is the better answer, so a signal or a
// standard output that is not text is named only when its standard error
// stayed empty. Bytes that are not UTF-8 are the tool's fault, not the
// admin's: nft cuts the line it echoes mid-character, so a candidate that
// is all UTF-8 can bring them out. They become U+FFFD and the step fails.
std::optional<std::string> run_step(const std::vector<std::string>& argv, bool check_stdout_utf8)
{
    StepOutput output;
    if (Failure f = run_to_completion(argv, check_stdout_utf8, output))
        fatal_stop(step_failed, "running " + argv[0] + ": " + *f);
    if (!output.stderr_text.empty())
        return is_utf8(output.stderr_text) ? std::move(output.stderr_text) : repair_utf8(output.stderr_text);
    if (!output.stdout_utf8)
        return base_name(argv[0]) + " wrote bytes that are not UTF-8 to its standard output\n";
    if (output.signal != 0)
        return describe_signal_end(argv[0], output.signal);
    return std::nullopt;
}

}  // namespace

std::string run_install(const Settings& settings)
{
    const Files& files = settings.files;
    if (auto complaint = run_step({files.nft, "-c", "-f", files.test}, true))
        return *complaint;
    if (auto complaint = run_step({"cp", files.test, files.conf}, false))
        return *complaint;
    std::vector<std::string> reload = split_reload_command(settings.commands.reload);
    // An empty program word is a mistake in the settings, not in the request;
    // answering it keeps the web server able to tell the admin.
    if (reload.front().empty())
        return "Invalid reload command";
    if (auto complaint = run_step(reload, false))
        return *complaint;
    return "OK";
}

}  // namespace fenceloom
