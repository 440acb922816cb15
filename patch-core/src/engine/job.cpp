/*
 * Turns each job phase into fixed lower-case text; a value that matches no case falls through to
 * "downloading" as well.
 */
#include "engine/job.hpp"

namespace corbelwick {

std::string_view phase_name(JobPhase phase) {
  switch (phase) {
    case JobPhase::Downloading: return "downloading";
    case JobPhase::Assembling: return "assembling";
    case JobPhase::Committing: return "committing";
    case JobPhase::Verifying: return "verifying";
    case JobPhase::Removing: return "removing";
  }
  return "downloading";
}

}  // namespace corbelwick
