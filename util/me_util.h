// Allocation wrappers through which every library module obtains and releases heap memory.
// Blocks are ordinary heap blocks: any of them may be grown by ME_Realloc / ME_ZRealloc and
// released by ME_Free (or free). An exhausted heap shows only as a null result.
#pragma once

#include <cstdint>

// Published counters; nothing updates them, they stay 0.
extern int32_t ME_Total;
extern int32_t ME_Nallocs;
extern int32_t ME_Nreallocs;
extern int32_t ME_Hiwater;
extern int32_t ME_Freed;
extern int32_t ME_Nfrees;
extern int32_t ME_Urealloc;
extern int32_t ME_Trealloc;

// malloc(size); contents undefined. A negative size gives null.
void *ME_Malloc(int32_t size);
// ME_Malloc with every byte set to 0.
void *ME_ZMalloc(int32_t size);
// Null block: ME_Malloc(size); else realloc. Added bytes are undefined. On failure the old block
// is left as it was and null is returned.
void *ME_Realloc(void *block, int32_t size);
// Null block: ME_ZMalloc(size); else exactly ME_Realloc (bytes added by growing are NOT zeroed).
void *ME_ZRealloc(void *block, int32_t size);
// New copy of a terminated, non-null text (caller frees with ME_Free); null when out of memory.
char *ME_Strsav(const char *text);
// free(block); null does nothing.
void ME_Free(void *block);
