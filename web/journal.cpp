#include "journal.h"

#include "io.h"

#include <unistd.h>

#include <string>

void journal(std::string_view line)
{
    // One write per line, so that lines from several threads never mix.
    std::string text = "fenceloom-web: ";
    text += line;
    text += '\n';
    (void)write_all(STDERR_FILENO, text);
}
