// Allocation wrappers over the platform allocator. They keep no state and print nothing.
#include "util/me_util.h"

#include <cstdlib>
#include <cstring>

int32_t ME_Total = 0;
int32_t ME_Nallocs = 0;
int32_t ME_Nreallocs = 0;
int32_t ME_Hiwater = 0;
int32_t ME_Freed = 0;
int32_t ME_Nfrees = 0;
int32_t ME_Urealloc = 0;
int32_t ME_Trealloc = 0;

// A negative size would become a huge size_t; refuse it as an allocation failure.
void *ME_Malloc(int32_t size) {
  if (size < 0) return nullptr;
  return malloc(static_cast<size_t>(size));
}

void *ME_ZMalloc(int32_t size) {
  void *block = ME_Malloc(size);
  if (block != nullptr) memset(block, 0, static_cast<size_t>(size));
  return block;
}

void *ME_Realloc(void *block, int32_t size) {
  if (block == nullptr) return ME_Malloc(size);
  if (size < 0) return nullptr;
  return realloc(block, static_cast<size_t>(size));
}

void *ME_ZRealloc(void *block, int32_t size) {
  if (block == nullptr) return ME_ZMalloc(size);
  return ME_Realloc(block, size);
}

char *ME_Strsav(const char *text) {
  const size_t length = strlen(text);
  if (length >= static_cast<size_t>(INT32_MAX)) return nullptr;  // no 32-bit size holds it
  char *copy = static_cast<char *>(ME_Malloc(static_cast<int32_t>(length + 1)));
  if (copy != nullptr) memcpy(copy, text, length + 1);
  return copy;
}

void ME_Free(void *block) {
  if (block != nullptr) free(block);
}
