// The benchmarks' main: Google Benchmark's own report, then the ratios the benchmarks asked for,
// all taken from this one run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/ratios.h"

namespace bench {

namespace {

struct Ratio {
  std::string label, measured, against, counter;
  double divisor = 1;
};

std::vector<Ratio> &Ratios() {
  static std::vector<Ratio> ratios;
  return ratios;
}

// The console report as usual, remembering each benchmark's time per iteration and counters.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour on a terminal only, as the other reports of this project.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      // By the name it was registered with and its arguments, whatever the run's own options.
      const std::string &args = run.run_name.args;
      Result &result = results_[run.run_name.function_name + (args.empty() ? "" : "/" + args)];
      result.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      for (const auto &[name, counter] : run.counters) result.counters[name] = counter.value;
    }
  }

  void PrintRatios() const {
    if (Ratios().empty()) return;
    std::printf("\nRatios of this run\n");
    for (const Ratio &ratio : Ratios()) {
      auto measured = results_.find(ratio.measured);
      if (measured == results_.end()) continue;  // filtered out of this run
      double value = 0;
      if (ratio.counter.empty()) {
        auto against = results_.find(ratio.against);
        if (against == results_.end() || measured->second.seconds <= 0) continue;
        value = against->second.seconds / measured->second.seconds;
      } else {
        auto counter = measured->second.counters.find(ratio.counter);
        if (counter == measured->second.counters.end()) continue;
        value = counter->second / ratio.divisor;
      }
      std::printf("  %-76s %8.3f\n", ratio.label.c_str(), value);
    }
  }

 private:
  struct Result {
    double seconds = 0;
    std::map<std::string, double> counters;
  };
  std::map<std::string, Result> results_;
};

}  // namespace

void AddSpeedRatio(const std::string &label, const std::string &measured, const std::string &against) {
  Ratios().push_back(Ratio{label, measured, against, "", 1});
}

void AddCounterRatio(const std::string &label, const std::string &measured, const std::string &counter,
                     double divisor) {
  Ratios().push_back(Ratio{label, measured, "", counter, divisor});
}

}  // namespace bench

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
