/*
 * Gives every thread its own commit fault settings, built on first use.
 */
#include "test_seams.hpp"

namespace corbelwick::test_seams {

CommitSeams& commit_seams() {
  thread_local CommitSeams seams;
  return seams;
}

}  // namespace corbelwick::test_seams
