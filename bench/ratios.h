// Ratios between benchmarks of one run: each names the benchmark measured and the one it is set
// against, and the run's report prints the quotient of their times per iteration, or of a counter.
#pragma once

#include <string>

namespace bench {

// `label` reads as "<label>: <ratio>". The ratio is what `against` costs per iteration over what
// `measured` costs, so a ratio above 1 means `measured` is faster: a throughput ratio.
void AddSpeedRatio(const std::string &label, const std::string &measured, const std::string &against);

// The counter `counter` of benchmark `measured` divided by `divisor`, printed under `label`.
void AddCounterRatio(const std::string &label, const std::string &measured, const std::string &counter,
                     double divisor);

}  // namespace bench
