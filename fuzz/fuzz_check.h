// FUZZ_CHECK: stops the fuzz target with a message when an invariant fails,
// so that libFuzzer keeps the input as a crash.
#ifndef PARLEY_FUZZ_FUZZ_CHECK_H_
#define PARLEY_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                  \
  do {                                                                    \
    if (!(cond)) {                                                        \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__,     \
                   __LINE__, #cond);                                      \
      std::abort();                                                       \
    }                                                                     \
  } while (0)

#endif  // PARLEY_FUZZ_FUZZ_CHECK_H_
