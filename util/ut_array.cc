// Dynamic arrays of element pointers and the binary search they rest on.
//
// 1. 0 <= count <= allocated, and allocated is a multiple of increment.
// 2. Every slot from count to allocated - 1 holds null: growth clears the new slots, a removal
//    clears the slot it vacates and a set beyond count clears the gap. So no element pointer
//    stands in two slots, and a destroy with a destructor releases each element once.
// 3. A failed growth changes nothing.
#include "util/ut_array.h"

#include <cstdlib>
#include <cstring>

#include "util/me_util.h"

namespace {

// Grows the slot vector to the smallest multiple of increment greater than `need`. Returns 0, or
// -1 (nothing changed) when the memory or a 32-bit byte count cannot hold it.
int32_t GrowArray(UT_Array *array, int32_t need) {
  const int64_t step = array->increment;
  const int64_t slots = (step + need) - ((step + need) % step);
  const int64_t bytes = slots * static_cast<int64_t>(sizeof(void *));
  if (bytes > INT32_MAX) return -1;
  auto **elements = static_cast<void **>(ME_Realloc(array->elements, static_cast<int32_t>(bytes)));
  if (elements == nullptr) return -1;
  for (int64_t i = array->allocated; i < slots; ++i) elements[i] = nullptr;
  array->elements = elements;
  array->allocated = static_cast<int32_t>(slots);
  return 0;
}

}  // namespace

UT_Array *UT_ArrayCreate(int32_t increment) {
  auto *array = static_cast<UT_Array *>(ME_ZMalloc(sizeof(UT_Array)));
  if (array != nullptr) array->increment = increment < 1 ? 1 : increment;
  return array;
}

int32_t UT_ArrayAdd(UT_Array *array, void *element, int32_t index) {
  if (index < -1 || index > array->count) return 1;
  if (array->count == array->allocated &&
      GrowArray(array, array->count > index ? array->count : index) != 0) {
    return 1;
  }
  if (index == -1) {
    index = array->count;
  } else {
    memmove(array->elements + index + 1, array->elements + index,
            static_cast<size_t>(array->count - index) * sizeof(void *));
  }
  array->elements[index] = element;
  array->count++;
  return 0;
}

int32_t UT_ArraySet(UT_Array *array, void *element, int32_t index) {
  if (index < 0) return 1;
  if (index >= array->count) {
    if (index >= array->allocated && GrowArray(array, index) != 0) return 1;
    for (int32_t i = array->count; i < index; ++i) array->elements[i] = nullptr;
    array->count = index + 1;
  }
  array->elements[index] = element;
  return 0;
}

void *UT_ArrayElem(const UT_Array *array, int32_t index) {
  if (index < 0 || index >= array->count) return nullptr;
  return array->elements[index];
}

void *UT_ArrayRemove(UT_Array *array, int32_t index) {
  if (index < 0 || index >= array->count) return nullptr;
  void *element = array->elements[index];
  memmove(array->elements + index, array->elements + index + 1,
          static_cast<size_t>(array->count - index - 1) * sizeof(void *));
  array->count--;
  array->elements[array->count] = nullptr;
  return element;
}

void *UT_BinarySearch(void *const *vector, int32_t n, UT_SearchCompare compare, const void *key,
                      int32_t *index) {
  int32_t position = 0;
  void *found = nullptr;
  int32_t lo = 0;
  int32_t hi = n - 1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int32_t r = compare(vector[mid], key);
    if (r == 0) {
      position = mid;
      found = vector[mid];
      break;
    }
    // Where the key would go if the search ends here.
    if (r < 0) {
      lo = mid + 1;
      position = mid + 1;
    } else {
      hi = mid - 1;
      position = mid;
    }
  }
  if (index != nullptr) *index = position;
  return found;
}

void *UT_ArraySearch(const UT_Array *array, const void *key, UT_SearchCompare compare,
                     int32_t *index) {
  return UT_BinarySearch(array->elements, array->count, compare, key, index);
}

int32_t UT_ArrayAddSorted(UT_Array *array, void *element, UT_SearchCompare compare) {
  int32_t index = 0;
  if (UT_ArraySearch(array, element, compare, &index) != nullptr) ++index;
  return UT_ArrayAdd(array, element, index);
}

int32_t UT_ArraySort(UT_Array *array, UT_SortCompare compare) {
  if (array->count > 1) {
    qsort(array->elements, static_cast<size_t>(array->count), sizeof(void *), compare);
  }
  return 0;
}

int32_t UT_ArrayApply(UT_Array *array, int32_t (*fn)(void *element)) {
  int32_t result = 0;
  for (int32_t i = 0; i < array->count; ++i) {
    if (array->elements[i] == nullptr) continue;
    const int32_t r = fn(array->elements[i]);
    if (r != 0) result = r;
  }
  return result;
}

int32_t UT_ArrayApplyArg(UT_Array *array, int32_t (*fn)(void *element, void *arg), void *arg) {
  int32_t result = 0;
  for (int32_t i = 0; i < array->count; ++i) {
    if (array->elements[i] == nullptr) continue;
    const int32_t r = fn(array->elements[i], arg);
    if (r != 0) result = r;
  }
  return result;
}

int32_t UT_ArrayDestroy(UT_Array *array, void (*destructor)(void *element)) {
  if (array == nullptr) return 0;
  if (destructor != nullptr) {
    for (int32_t i = 0; i < array->count; ++i) destructor(array->elements[i]);
  }
  ME_Free(array->elements);
  ME_Free(array->extra);
  ME_Free(array);
  return 0;
}
