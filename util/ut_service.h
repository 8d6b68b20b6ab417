// What a daemon of the node shares with whoever supervises it: log lines with a level, and the
// readiness and stop notices of sd_notify. Under systemd (JOURNAL_STREAM names the descriptor)
// each line starts with the "<N>" priority that journald reads; elsewhere with a local time
// stamp and the level's name. Used by the main programs of zorvek, brumel, vxserver and quorlog.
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

// One line as it is written: `line` without its newline, `default_level` when it carries none,
// `journal` for the "<N>" form, else "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM LEVEL " at time `now`.
// Returns the text with its newline.
std::string UT_LogFormat(std::string_view line, int default_level, bool journal,
                         const timespec &now);

// True when the descriptor is the stream that JOURNAL_STREAM ("DEVICE:INODE") names.
bool UT_IsJournalStream(int fd);

// Tells the service manager that the daemon serves ("READY=1", with `status` as STATUS=).
// Does nothing without NOTIFY_SOCKET.
void UT_NotifyReady(const std::string &status);

// Tells the service manager that the daemon is stopping ("STOPPING=1").
void UT_NotifyStopping();

// The text of --version: "<program> (quorlog) <version>" and a newline.
std::string UT_VersionText(const char *program);
