// The point server's drop counts: how many reports it dropped from the full backlog of each
// subscriber, by the name of the subscriber's queue, in a small file of the node directory.
// The point server of a domain writes "vxserver-DOMAIN.drops" (whole, renamed into place); a
// subscriber reads its own count from it without asking the server, so that a server busy
// dropping is never waited on. The text:
//   (vxdrops 1)
//   (dropped "QUEUE" COUNT)      one line per queue, COUNT a decimal number above 0
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// Counts by queue name.
using VX_DropCounts = std::map<std::string, uint64_t, std::less<>>;

// The longest drops file written or read; a longer file reads as not understood.
constexpr size_t VX_DROPS_FILE_MAX = 1 << 20;

// The file name (no directory) of the domain's drops file: bytes of the domain other than
// letters, digits, '_' and '-' are written as %XX, so that the name stays one plain name.
std::string VX_DropsFileName(std::string_view domain);

// The file's text for `counts`: the header, then each queue with a count above 0, as long as
// the text stays within VX_DROPS_FILE_MAX (the rest is left out, `*left_out` tells how many).
std::string VX_FormatDrops(const VX_DropCounts &counts, size_t *left_out = nullptr);

// Reads a drops file's text strictly: the header first, then only "dropped" lines, each queue
// once, every line whole and ended by a newline. False (with `*why`) for anything else; the
// counts are then left as they were.
bool VX_ParseDrops(std::string_view text, VX_DropCounts *counts, std::string *why);

// Writes the counts to `path` through UT_ReplaceFile (`*left_out` as VX_FormatDrops tells it).
// 0, or -1 with errno.
int VX_WriteDrops(const std::string &path, const VX_DropCounts &counts, size_t *left_out = nullptr);

// Reads one drops file (a regular file, never through a link, never blocking, at most
// VX_DROPS_FILE_MAX bytes). 0, 1 when there is none, -1 with `*why` when it cannot be read
// or understood.
int VX_ReadDrops(const std::string &path, VX_DropCounts *counts, std::string *why);

// Adds up the counts of `queue` in every drops file of the node directory `dir` (a file that
// does not name the queue adds 0; no file at all is 0). False with `*why` when one of them
// cannot be read or understood, or the directory cannot be listed: the sum is unknown then.
bool VX_SumDrops(const std::string &dir, std::string_view queue, uint64_t *sum, std::string *why);
