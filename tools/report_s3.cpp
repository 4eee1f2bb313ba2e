// Boot report: S3 resume. The services the board calls before lock (the platform's PCI driver
// programming the subsystem IDs of the 8086:0F34 function on the built-in board), the platform's
// lock, and a real suspend and resume: the boot script decoded record by record, the lock boxes,
// and the recorded registers before suspend, after suspend and after resume.
#include <sstream>
#include <string>

#include "tools/report.h"
#include "tools/s3_cycle.h"
#include "tools/session.h"

namespace tool {

namespace {

nlohmann::json CollectS3(Session &session) {
  // The report unloads the driver after this section, which ExitBootServices would leave without
  // boot services: the SMM instance's calls after lock, made after it, are `tolvane-sim s3`'s.
  S3Calls calls = ParseS3Calls(session.run->board().config);
  calls.after_lock.clear();
  return RunS3Cycle(session.world, calls, "none");
}

// The cycle's own headings become lines of this section.
void RenderS3(std::ostream &out, const nlohmann::json &facts, const Style &style) {
  std::ostringstream text;
  RenderS3Cycle(text, facts, style);
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out << "  " << line << "\n";
}

const SectionRegistrar kS3(90, "S3 resume", "s3_resume", &CollectS3, &RenderS3);

}  // namespace

}  // namespace tool
