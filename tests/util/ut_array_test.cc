/*
 * Tests the growable pointer array: creation, growth, insertion, removal, searching, sorting,
 * applying a function and destruction. The fixture holds one array, filled by Make and released
 * after each test, while Contents and TailIsNull look straight at its fields to check the slots in
 * use and the spare ones. Elements are mostly addresses of members or locals, so they are
 * destroyed without a destructor; the test that stores heap texts passes one. Searches and sorted
 * insertions rely on the elements already being in the comparator's order.
 */
#include "util/ut_array.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "util/me_util.h"
#include "util/ut_misc.h"

namespace {

// Owns an array; its contents are read as a vector of element pointers for comparisons.
class ArrayTest : public testing::Test {
 protected:
  // Works with a null array_ too, as destroying null is accepted. No destructor is passed because
  // the elements left here are not heap blocks.
  void TearDown() override { UT_ArrayDestroy(array_, nullptr); }

  // Overwrites array_ without releasing it, so a test that calls this repeatedly destroys the
  // previous array first. The index -1 appends, which keeps the elements in the order given.
  void Make(int32_t increment, std::vector<void *> elements = {}) {
    array_ = UT_ArrayCreate(increment);
    ASSERT_NE(array_, nullptr);
    for (void *e : elements) ASSERT_EQ(UT_ArrayAdd(array_, e, -1), 0);
  }
  std::vector<void *> Contents() const {
    // For a new array both pointers are null and count is 0, which makes an empty range.
    return std::vector<void *>(array_->elements, array_->elements + array_->count);
  }
  // The slots behind count must all hold null.
  bool TailIsNull() const {
    for (int32_t i = array_->count; i < array_->allocated; ++i) {
      if (array_->elements[i] != nullptr) return false;
    }
    return true;
  }

  UT_Array *array_ = nullptr;
  int a_ = 0, b_ = 0, c_ = 0, d_ = 0;
  void *A = &a_, *B = &b_, *C = &c_, *D = &d_;
};

TEST_F(ArrayTest, NewArrayIsEmpty) {
  Make(16);
  EXPECT_EQ(array_->count, 0);
  EXPECT_EQ(array_->allocated, 0);
  EXPECT_EQ(array_->elements, nullptr);
  EXPECT_EQ(array_->extra, nullptr);
  EXPECT_EQ(UT_ArrayElem(array_, 0), nullptr);
  int32_t index = -1;
  EXPECT_EQ(UT_ArraySearch(array_, A, UT_HashStringComp, &index), nullptr);
  EXPECT_EQ(index, 0);
}

// Growth gives the smallest multiple of the increment above the slot needed.
TEST_F(ArrayTest, GrowthArithmetic) {
  // With increment 16, the 17th append needs slot 16, and the smallest multiple above 16 is 32. A
  // set at index 40 then needs 48 slots and makes count 41. Increments 0 and -5 behave as 1, so a
  // set at index 4 gives exactly 5 slots.
  struct Case {
    int32_t increment;
    int32_t appends;
    int32_t set_index;  // -1: no set
    int32_t allocated;
    int32_t count;
  } const cases[] = {
      {16, 1, -1, 16, 1},   {16, 16, -1, 16, 16}, {16, 17, -1, 32, 17},
      {16, 17, 40, 48, 41}, {16, 0, 5, 16, 6},    {16, 0, 16, 32, 17},
      {0, 3, -1, 3, 3},     {-5, 2, 4, 5, 5},     {7, 15, -1, 21, 15},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "increment " << c.increment << " appends " << c.appends
                                    << " set " << c.set_index);
    UT_Array *array = UT_ArrayCreate(c.increment);
    ASSERT_NE(array, nullptr);
    // Sized once and never resized, so the addresses stored in the array stay valid.
    std::vector<int> values(c.appends);
    for (int &v : values) ASSERT_EQ(UT_ArrayAdd(array, &v, -1), 0);
    if (c.set_index >= 0) {
      ASSERT_EQ(UT_ArraySet(array, A, c.set_index), 0);
    }
    EXPECT_EQ(array->allocated, c.allocated);
    EXPECT_EQ(array->count, c.count);
    // Divides by the increment stored in the array, not by the one requested, which is 0 in one
    // case.
    EXPECT_EQ(array->allocated % array->increment, 0);
    for (int32_t i = 0; i < c.appends; ++i) EXPECT_EQ(UT_ArrayElem(array, i), &values[i]);
    UT_ArrayDestroy(array, nullptr);
  }
}

TEST_F(ArrayTest, InsertionPoints) {
  // Indexes 0 to count insert, and -1 appends just as index 2 does here. Index 3 would leave a gap
  // and -2 has no meaning, so both return 1 and leave the two elements as they were.
  struct Case {
    int32_t index;
    int32_t result;
    std::vector<void *> after;
  };
  // Two slots, both in use: every insertion also grows the vector.
  const Case cases[] = {
      {0, 0, {D, A, B}},  {1, 0, {A, D, B}}, {2, 0, {A, B, D}},
      {-1, 0, {A, B, D}}, {3, 1, {A, B}},    {-2, 1, {A, B}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.index);
    // Releases the array of the previous case before Make replaces the pointer; on the first pass
    // it is null.
    UT_ArrayDestroy(array_, nullptr);
    Make(2, {A, B});
    EXPECT_EQ(UT_ArrayAdd(array_, D, c.index), c.result);
    EXPECT_EQ(Contents(), c.after);
    EXPECT_TRUE(TailIsNull());
  }
}

TEST_F(ArrayTest, SetBeyondCountLeavesGapNull) {
  Make(16);
  ASSERT_EQ(UT_ArraySet(array_, A, 5), 0);
  EXPECT_EQ(Contents(), (std::vector<void *>{nullptr, nullptr, nullptr, nullptr, nullptr, A}));
  // Counts the calls through the argument pointer. The five null slots are skipped, so only A at
  // index 5 is counted.
  int calls = 0;
  UT_ArrayApplyArg(
      array_, [](void *, void *n) { return ++*static_cast<int *>(n), 0; }, &calls);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(UT_ArraySet(array_, B, -1), 1);
  EXPECT_EQ(UT_ArraySet(array_, B, 0), 0);  // overwrites in place
  EXPECT_EQ(UT_ArrayElem(array_, 0), B);
  EXPECT_EQ(array_->count, 6);
}

TEST_F(ArrayTest, RemoveShiftsDownAndClearsTheVacatedSlot) {
  Make(16, {A, B, C});
  EXPECT_EQ(UT_ArrayRemove(array_, 1), B);
  EXPECT_EQ(Contents(), (std::vector<void *>{A, C}));
  // Slot 2 is now behind count but still inside the 16 allocated slots, so it can be read
  // directly.
  EXPECT_EQ(array_->elements[2], nullptr);
  EXPECT_EQ(UT_ArrayRemove(array_, 2), nullptr);
  EXPECT_EQ(UT_ArrayRemove(array_, -1), nullptr);
  EXPECT_EQ(Contents(), (std::vector<void *>{A, C}));
  EXPECT_TRUE(TailIsNull());
}

// After removals, a set beyond count must not bring back pointers that were moved away: a
// destroy with a destructor would release them twice.
TEST_F(ArrayTest, RemoveThenSetNeverDuplicatesAnElement) {
  Make(4);
  std::map<void *, int> destroyed;
  std::vector<char *> texts;
  for (const char *t : {"a", "b", "c", "d"}) {
    texts.push_back(ME_Strsav(t));
    ASSERT_EQ(UT_ArrayAdd(array_, texts.back(), -1), 0);
  }
  // A removed element belongs to the caller again, so it is freed here and must not reach the
  // destructor later.
  ME_Free(UT_ArrayRemove(array_, 0));
  ME_Free(UT_ArrayRemove(array_, 0));
  // Two elements remain, and setting index 3 raises count from 2 to 4. Slot 2 comes into use
  // without being written by the caller, so a stale pointer there would show up.
  ASSERT_EQ(UT_ArraySet(array_, nullptr, 3), 0);
  EXPECT_EQ(Contents(), (std::vector<void *>{texts[2], texts[3], nullptr, nullptr}));

  // A lambda can be passed as a plain function pointer only if it captures nothing, so it reaches
  // the map through this static pointer.
  static std::map<void *, int> *seen;
  seen = &destroyed;
  UT_ArrayDestroy(array_, [](void *e) {
    ++(*seen)[e];
    ME_Free(e);
  });
  // Keeps TearDown from destroying the same array a second time.
  array_ = nullptr;
  EXPECT_EQ(destroyed[texts[2]], 1);
  EXPECT_EQ(destroyed[texts[3]], 1);
  EXPECT_EQ(destroyed[nullptr], 2);  // null slots are passed to the destructor too
  EXPECT_EQ(destroyed.size(), 3u);
}

// Negative, zero or positive as the element lies before, at or after the key. The subtraction
// cannot overflow for the small numbers used here.
int32_t CompareNumbers(const void *element, const void *key) {
  return *static_cast<const int *>(element) - *static_cast<const int *>(key);
}

TEST_F(ArrayTest, SearchFindsOrGivesTheInsertionPoint) {
  int values[] = {10, 20, 30};
  Make(16, {&values[0], &values[1], &values[2]});
  struct Case {
    int key;
    int found;  // index of the element found, or -1
    // For a missing key this is where it would have to be inserted: 25 lies between 20 and 30,
    // which gives 2, and 35 lies behind all three, which gives 3.
    int32_t index;
  } const cases[] = {
      {25, -1, 2}, {5, -1, 0}, {35, -1, 3}, {20, 1, 1}, {10, 0, 0}, {30, 2, 2}, {15, -1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    int32_t index = -1;
    void *found = UT_ArraySearch(array_, &c.key, CompareNumbers, &index);
    EXPECT_EQ(found, c.found < 0 ? nullptr : &values[c.found]);
    EXPECT_EQ(index, c.index);
  }
}

TEST(BinarySearch, EmptyVector) {
  int32_t index = -1;
  int key = 1;
  EXPECT_EQ(UT_BinarySearch(nullptr, 0, CompareNumbers, &key, &index), nullptr);
  EXPECT_EQ(index, 0);
}

TEST_F(ArrayTest, AddSortedGoesAfterEqualElements) {
  int values[] = {10, 20, 30};
  int twenty = 20;
  Make(16, {&values[0], &values[1], &values[2]});
  // The new 20 is equal to the element at index 1 and goes in at index 2. Comparing pointers below
  // tells the two apart, which their values could not.
  ASSERT_EQ(UT_ArrayAddSorted(array_, &twenty, CompareNumbers), 0);
  EXPECT_EQ(Contents(), (std::vector<void *>{&values[0], &values[1], &twenty, &values[2]}));

  int more[] = {50, 5, 25, 35, 0};
  for (int &m : more) ASSERT_EQ(UT_ArrayAddSorted(array_, &m, CompareNumbers), 0);
  std::vector<int> order;
  for (void *e : Contents()) order.push_back(*static_cast<int *>(e));
  EXPECT_EQ(order, (std::vector<int>{0, 5, 10, 20, 20, 25, 30, 35, 50}));
}

TEST_F(ArrayTest, SortWithTheTextComparator) {
  char pear[] = "pear", apple[] = "apple", fig[] = "fig";
  Make(16, {pear, apple, fig});
  EXPECT_EQ(UT_ArraySort(array_, UT_HashStringSort), 0);
  EXPECT_EQ(Contents(), (std::vector<void *>{apple, fig, pear}));
  int32_t index;
  // The search depends on the order made by the sort. It returns the stored pointer, not the key.
  EXPECT_EQ(UT_ArraySearch(array_, "fig", UT_HashStringComp, &index), fig);
  EXPECT_EQ(index, 1);
}

TEST_F(ArrayTest, ApplyReturnsTheLastNonZeroResult) {
  int values[] = {3, 0, 5, 0};
  // The results are 3, 0, 5 and 0, and the final 0 does not replace the 5. The null slot must be
  // skipped, as the functions passed below dereference their element.
  Make(16, {&values[0], &values[1], nullptr, &values[2], &values[3]});
  EXPECT_EQ(
      UT_ArrayApply(array_, [](void *e) { return static_cast<int32_t>(*static_cast<int *>(e)); }),
      5);
  int sum = 0;
  EXPECT_EQ(UT_ArrayApplyArg(
                array_,
                [](void *e, void *s) {
                  *static_cast<int *>(s) += *static_cast<int *>(e);
                  return 0;
                },
                &sum),
            0);
  EXPECT_EQ(sum, 8);
}

TEST(ArrayDestroy, ReleasesExtraAndAcceptsNull) {
  EXPECT_EQ(UT_ArrayDestroy(nullptr, nullptr), 0);
  UT_Array *array = UT_ArrayCreate(16);
  ASSERT_NE(array, nullptr);
  array->extra = ME_Malloc(32);  // released by the destroy; the leak checker sees it otherwise
  EXPECT_EQ(UT_ArrayDestroy(array, nullptr), 0);
}

}  // namespace
