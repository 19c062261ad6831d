// Where a running vyxel-sim spends its CPU time, from its threads' statistics in /proc: the
// firmware's threads (the kernel's tasks: IntercomSrv, IntercomRxSrv, WifiSrv, si91x_rx, ...)
// against the simulation's own ("sim-uart", "sim-interrupts", "sim-link-sock", "sim-lan-echo"
// and the program's main thread). Benchmarks take a sample before and after their runs and
// report the difference per frame.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct SimCpuSample {
  double firmware_s = 0;         // CPU time of the firmware's threads
  double simulation_s = 0;       // CPU time of the simulation's own threads
  double firmware_switches = 0;  // context switches of the firmware's threads
};

inline SimCpuSample sample_sim_cpu(pid_t pid) {
  SimCpuSample sample;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
      continue;
    }
    const std::string name = stat.substr(open + 1, close - open - 1);
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int i = 0; i < 13 && fields >> field; i++) {
      if (i == 11) {
        utime = std::stod(field);
      } else if (i == 12) {
        stime = std::stod(field);
      }
    }
    const double cpu = (utime + stime) / tick;
    const bool own = name.rfind("sim-", 0) == 0 || name == "vyxel-sim" ||
                     entry.path().filename() == std::to_string(pid);
    if (own) {
      sample.simulation_s += cpu;
      continue;
    }
    sample.firmware_s += cpu;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        sample.firmware_switches += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  return sample;
}

// The split per frame between two samples, as the benchmark's counters.
inline void report_sim_cpu(benchmark::State& state,
                           const SimCpuSample& before,
                           const SimCpuSample& after,
                           double frames) {
  if (frames <= 0) {
    return;
  }
  state.counters["firmware_cpu_us_per_frame"] =
      (after.firmware_s - before.firmware_s) * 1e6 / frames;
  state.counters["simulation_cpu_us_per_frame"] =
      (after.simulation_s - before.simulation_s) * 1e6 / frames;
  state.counters["firmware_switches_per_frame"] =
      (after.firmware_switches - before.firmware_switches) / frames;
}
