// PF_CHECK(cond): the platform layer's UT_CHECK (util/ut_check.h), kept here because the
// platform depends on libc alone. Active with QL_CHECKS; cond is not evaluated otherwise.
#pragma once

#include <cstdio>
#include <cstdlib>

#if defined(QL_CHECKS)
#define PF_CHECK(cond) \
  ((cond)              \
       ? (void)0       \
       : (fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond), abort()))
#else
#define PF_CHECK(cond) ((void)sizeof(!(cond)))
#endif
