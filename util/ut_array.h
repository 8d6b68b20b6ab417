// Dynamic array of untyped element pointers that grows in fixed steps: insertion with shifting,
// qsort, binary search, sorted insertion and iteration with a callback. The task table is one.
// The array does not own its elements; it frees them only through UT_ArrayDestroy's destructor.
#pragma once

#include <cstdint>

// Invariants: 0 <= count <= allocated; allocated is a multiple of increment; slots count..
// allocated-1 hold null. Callers may iterate by reading count and elements directly.
struct UT_Array {
  int32_t count;      // slots in use: elements live in 0..count-1
  void **elements;    // slot vector, `allocated` long; null until the first growth
  int32_t allocated;  // slots allocated
  int32_t increment;  // growth step, at least 1
  void *extra;        // auxiliary block owned by the array, freed by UT_ArrayDestroy when non-null
};

// compare(element, key): negative, 0, positive as element sorts before, equal to, after key.
using UT_SearchCompare = int32_t (*)(const void *element, const void *key);
// qsort convention: compare(pointer to slot a, pointer to slot b).
using UT_SortCompare = int (*)(const void *slot_a, const void *slot_b);

// New empty array; an increment below 1 is taken as 1. Null when out of memory.
UT_Array *UT_ArrayCreate(int32_t increment);
// Inserts at `index` (-1 appends; else 0..count, later slots move up). Returns 0; 1 for an index
// outside -1..count or when the slot vector cannot grow (nothing changed).
int32_t UT_ArrayAdd(UT_Array *array, void *element, int32_t index);
// Stores at `index`, overwriting without freeing. Beyond count the array grows and the gap
// between the old count and index holds null. Returns 0; 1 for index < 0 or out of memory.
int32_t UT_ArraySet(UT_Array *array, void *element, int32_t index);
// The element at index, or null outside 0..count-1.
void *UT_ArrayElem(const UT_Array *array, int32_t index);
// Takes the element out of `index`; later slots move down and the vacated last slot is cleared.
// Null outside 0..count-1 (nothing changed).
void *UT_ArrayRemove(UT_Array *array, int32_t index);
// Binary search over the sorted array; *index as for UT_BinarySearch.
void *UT_ArraySearch(const UT_Array *array, const void *key, UT_SearchCompare compare,
                     int32_t *index);
// Inserts keeping the order; after any equal elements met by the search. compare(existing, new).
// Returns 0, or 1 when the slot vector cannot grow.
int32_t UT_ArrayAddSorted(UT_Array *array, void *element, UT_SearchCompare compare);
// qsort of the slots 0..count-1. Returns 0.
int32_t UT_ArraySort(UT_Array *array, UT_SortCompare compare);
// Calls fn for each non-null element in index order; returns the last non-zero result, or 0.
int32_t UT_ArrayApply(UT_Array *array, int32_t (*fn)(void *element));
int32_t UT_ArrayApplyArg(UT_Array *array, int32_t (*fn)(void *element, void *arg), void *arg);
// Calls destructor (when given) for every slot 0..count-1, null slots included, then frees the
// slot vector, `extra` and the record. Null array: nothing. Returns 0.
int32_t UT_ArrayDestroy(UT_Array *array, void (*destructor)(void *element));

// Binary search of `key` in vector[0..n-1] sorted by compare. Returns the element found (whichever
// equal one the halving meets first) with *index its slot, or null with *index the position at
// which key would be inserted to keep the order (0 for n = 0).
void *UT_BinarySearch(void *const *vector, int32_t n, UT_SearchCompare compare, const void *key,
                      int32_t *index);
