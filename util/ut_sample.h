// The sample, the historian's unit of storage: in memory, in the data files and in the
// buffer_id_read replies. Dependency-free, so that clients that decode replies need not include
// the file store.
#pragma once

#include <cstddef>
#include <cstdint>

// Time in seconds since the epoch (fraction = sub-second part) and the value.
struct sample {
  double t;
  double v;
};

// 16 bytes: two little-endian IEEE 754 doubles, t then v.
constexpr int32_t kSampleSize = 16;

// The file store and the historian write samples to disk and into replies as memory images: a
// range read moves millions of them, and one read or write of a whole array, with no encoding
// per field, is what keeps it fast. That is sound only where the memory image is the byte
// layout: the layout is pinned here, the host's byte order by a static_assert in
// filestore/filedb.h, so the historian builds on little-endian hosts only. Clients decode the
// replies field by field (UT_GetLE64) and so run on any host; this header asserts nothing
// about the byte order for them.
static_assert(sizeof(sample) == kSampleSize && offsetof(sample, v) == 8);
