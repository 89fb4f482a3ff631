#pragma once

#include <gtest/gtest.h>

namespace kestrova::testing {

// What a test program exits with: RUN_ALL_TESTS()'s result, except that a run in which nothing
// failed and nothing passed because every test was skipped exits with skippedExitCode, which ctest
// reports as skipped. (Matching "[  PASSED  ] 0 tests" in the output instead would also hide a run
// in which every test failed.)
inline constexpr int skippedExitCode = 77;

inline int exitCode(int runResult) {
  const auto& run = *::testing::UnitTest::GetInstance();
  if (runResult == 0 && run.failed_test_count() == 0 && run.successful_test_count() == 0 &&
      run.skipped_test_count() > 0) {
    return skippedExitCode;
  }
  return runResult;
}

}  // namespace kestrova::testing
