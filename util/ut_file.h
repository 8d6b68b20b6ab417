// Whole-file replacement for state files (the name server's registrations, the point server's
// points): the new text goes to a temporary file beside the old one, is synced to disk and
// renamed over it, so that a crash or a full disk leaves the old state or the new one, never
// a part of either.
#pragma once

#include <cstddef>

// Replaces the file at `path` with the `size` bytes at `data`, through "<path>.tmp". 0, or -1
// with errno; on failure the old file is untouched and the temporary file removed.
int UT_ReplaceFile(const char *path, const void *data, size_t size);
