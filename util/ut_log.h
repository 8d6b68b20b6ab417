// Log lines with a level for every program of the node. Under systemd (JOURNAL_STREAM names the
// descriptor) each line starts with the "<N>" priority that journald reads; elsewhere a daemon's
// line starts with a local time stamp and the level's name. Used by the daemons' mains, and by
// the command-line clients, whose lines stay plain text for a person unless the journal takes
// them.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// A line that starts with one of these keeps its level; other lines take the level of their
// stream: info on standard output, err on standard error.
#define UT_LOG_ERR "<3>"
#define UT_LOG_WARNING "<4>"
#define UT_LOG_NOTICE "<5>"
#define UT_LOG_INFO "<6>"

constexpr int UT_LEVEL_ERR = 3;
constexpr int UT_LEVEL_INFO = 6;

// Replaces stdout and stderr by line writers onto descriptors 1 and 2 that put the level (and,
// off the journal, the time) in front of every line. Call it once, after the options are
// parsed, so that --help and --version stay plain text.
void UT_LogInit();

// For a command-line client: the same, but only for a stream that the journal takes (a client
// run by a systemd unit or timer); on a terminal or in a pipe its lines stay as they are.
void UT_LogInitJournalOnly();

// One line as it is written: `line` without its newline, `default_level` when it carries none,
// `journal` for the "<N>" form, else "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM LEVEL " at time `now`.
// Returns the text with its newline.
std::string UT_LogFormat(std::string_view line, int default_level, bool journal,
                         const timespec &now);

// True when the descriptor is the stream that JOURNAL_STREAM ("DEVICE:INODE") names.
bool UT_IsJournalStream(int fd);
