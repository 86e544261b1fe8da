// SPDX-License-Identifier: GPL-3.0-or-later
// Starting programs: by path, or by a bare name searched for on PATH; no
// shell; environment and working directory inherited; no descriptor beyond
// 0-2; SIGPIPE back at its default in the program.
#pragma once

#include "failure.h"
#include "fd.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace fenceloom {

// A program started with pipes on its standard input and output; its
// standard error is the supervisor's own.
struct PipedProgram {
    pid_t pid = -1;
    Fd stdin_writer;
    Fd stdout_reader;
};

// Starts `program` with no arguments but itself as argument zero, standard
// error shared with the supervisor. A program
// that cannot be started is reported here, before anyone is written to.
Failure launch_piped(const std::string& program, PipedProgram& out);

// How a step program ended, as far as the supervisor cares: its standard
// error whole, and whether its standard output was UTF-8 (looked at only
// when asked for; the bytes themselves are discarded as they arrive).
struct StepOutput {
    bool stdout_utf8 = true;
    std::string stderr_text;
    int signal = 0;  // the signal that ended the program; 0 when it exited
};

// Runs argv[0] with the rest as its arguments, standard input on /dev/null,
// and no descriptor of the supervisor's beyond 0-2. Drains standard output
// and standard error together until both end, then waits for the program.
// Its exit status is not part of the outcome; a signal that ended it is.
Failure run_to_completion(const std::vector<std::string>& argv, bool check_stdout_utf8, StepOutput& out);

}  // namespace fenceloom
