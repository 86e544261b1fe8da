#include "install.h"

#include "fatal.h"
#include "process.h"
#include "text.h"

#include <optional>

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

// Runs one step; its standard error text when it failed, nothing when it
// passed.
std::optional<std::string> run_step(const std::vector<std::string>& argv, bool check_stdout_utf8)
{
    StepOutput output;
    if (Failure f = run_to_completion(argv, check_stdout_utf8, output))
        fatal_stop(step_failed, "running " + argv[0] + ": " + *f);
    if (!output.stdout_utf8)
        fatal_stop(step_failed, argv[0] + ": standard output did not contain valid UTF-8");
    if (!is_utf8(output.stderr_text))
        fatal_stop(step_failed, argv[0] + ": standard error did not contain valid UTF-8");
    if (output.stderr_text.empty())
        return std::nullopt;
    return std::move(output.stderr_text);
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
