// Run-time checks of a module's invariants, for the builds that look for faults: UT_CHECK(cond)
// ends the process with the condition, file and line when cond is false, in builds with
// QL_CHECKS (the sanitizer build and Debug builds, see CMakeLists.txt); elsewhere cond is not
// evaluated and costs nothing. Only for cheap conditions that the notes at the top of a .cc
// state; never for outside input, whose faults are answered as errors.
#pragma once

#include <cstdio>
#include <cstdlib>

#if defined(QL_CHECKS)
#define UT_CHECK(cond) \
  ((cond)              \
       ? (void)0       \
       : (fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond), abort()))
#else
#define UT_CHECK(cond) ((void)sizeof(!(cond)))
#endif
