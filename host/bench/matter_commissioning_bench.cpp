// Commissioning time by the matter.js controller: from the controller's first message (its
// "Establish PASE" log line, just before the PBKDFParamRequest goes out) to the answer to
// CommissioningComplete (its "Invoke «" line of commissioningComplete), for our device
// (vyxel-sim on a TAP interface in a network namespace, provisioned, on Wi-Fi, the window opened
// by the host library) and for matter.js's own example device (tests/matter_js/example_device.mjs)
// in the same kind of namespace (on a veth pair), commissioned by the same controller script with
// the same options. Each is commissioned VYXEL_BENCH_MATTER_RUNS times (default 3); the figures
// are the medians, with the fastest and slowest run, and the time from the controller's
// commission() call (discovery by mDNS included). Needs root (namespaces and TAP interfaces):
// without it the benchmark says so and gives no figures.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/matter_lan.h"
#include "tests/e2e/sim_process.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kCommission = 180s;

// Milliseconds since midnight of a matter.js log line ("2026-12-15 20:06:14.774 INFO ..."), or -1.
long long log_time_ms(const std::string& line) {
  static const std::regex time(R"((\d\d):(\d\d):(\d\d)\.(\d\d\d))");
  std::smatch m;
  if (!std::regex_search(line, m, time)) {
    return -1;
  }
  return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 +
         std::stoll(m[4]);
}

struct Run {
  double first_message_to_complete_ms = -1;  // the figure
  double from_commission_call_ms = -1;       // with discovery
  std::string error;
};

// Runs bad_input.mjs's "commission" step in `netns` and takes the times from its log.
Run commission(const std::string& netns,
               const std::string& manual_code,
               const std::string& interface,
               int controller_port) {
  Run run;
  StateDir dir("vyxel-bench-matter-controller");
  const json scenario = {{"storage", dir.path()},
                         {"manualCode", manual_code},
                         {"interface", interface},
                         {"controllerPort", controller_port},
                         {"logLevel", "info"},
                         {"subscribe", false},
                         {"steps", {"commission"}}};
  dir.write("scenario.json", scenario.dump());
  ChildOptions options;
  options.netns = netns;
  options.err = ChildOptions::Stderr::kMerge;
  ChildProcess controller({"/usr/bin/env",
                           "node",
                           std::string(MATTER_JS_DIR) + "/bad_input.mjs",
                           dir.file("scenario.json")},
                          options);
  const std::string done = controller.wait_for_line("@@STEP commission ", kCommission);
  const int status = controller.stop(0, 60s);
  if (done.empty() || status != 0) {
    run.error = "commissioning failed:\n" + controller.all_output();
    return run;
  }
  long long first = -1, complete = -1;
  const std::string output = controller.all_output();
  for (size_t at = 0, end; at < output.size(); at = end + 1) {
    end = output.find('\n', at);
    if (end == std::string::npos) {
      end = output.size();
    }
    const std::string line = output.substr(at, end - at);
    if (first < 0 && line.find("Establish PASE") != std::string::npos) {
      first = log_time_ms(line);
    }
    if (line.find("Invoke \u00ab") != std::string::npos &&
        line.find("commissioningComplete") != std::string::npos) {
      complete = log_time_ms(line);
    }
  }
  if (first < 0 || complete < 0) {
    run.error = "no PASE or CommissioningComplete line in the controller's log:\n" +
                controller.all_output();
    return run;
  }
  if (complete < first) {
    complete += 24LL * 3600 * 1000;  // past midnight
  }
  run.first_message_to_complete_ms = static_cast<double>(complete - first);
  run.from_commission_call_ms = script_step_value(done).value("ms", -1.0);
  return run;
}

// Our device: a fresh namespace, simulator and state for each run.
Run commission_our_device() {
  Lan lan("vxcb");
  std::string why;
  if (!lan.create(&why)) {
    return {-1, -1, "no namespace: " + why};
  }
  LanDevice device(lan);
  const std::string started = device.start();
  if (!started.empty()) {
    return {-1, -1, started};
  }
  const std::string code = device.open_window();
  if (code.empty()) {
    return {-1, -1, "no pairing codes\n" + device.sim().all_output()};
  }
  Run run = commission(lan.netns, code, lan.tap, 5540);
  if (!run.error.empty()) {
    run.error += "\n" + device.sim().all_output();
  }
  return run;
}

// matter.js's example device (passcode 20202021, discriminator 3840) on a veth pair in a fresh
// namespace; the controller on the other end, on port 5541.
Run commission_example_device() {
  Lan lan("vxce");
  std::string why;
  if (!lan.create(&why)) {
    return {-1, -1, "no namespace: " + why};
  }
  const std::string ns = " -n " + lan.netns + " ";
  for (const std::string& command : {"ip" + ns + "link add vxca type veth peer name vxcb",
                                     "ip" + ns + "link set vxca up",
                                     "ip" + ns + "link set vxcb up"}) {
    const CommandResult result = run_command(command, 30s, true);
    if (result.status != 0) {
      return {-1, -1, command + ": " + result.output};
    }
  }
  ChildProcess device({"/usr/bin/env",
                       "node",
                       std::string(MATTER_JS_DIR) + "/example_device.mjs",
                       lan.state.path()},
                      lan.in_namespace());
  if (device.wait_for_line("QR code", 60s).empty()) {
    return {-1, -1, "the example device did not start:\n" + device.all_output()};
  }
  return commission(lan.netns, "34970112332", "vxca", 5541);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_MatterCommissioning(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError(
        "needs root (network namespaces and TAP interfaces): no commissioning figures");
    return;
  }
  const CommandResult installed =
      run_command(std::string(VYXEL_SOURCE_ROOT) + "/tests/matter_js/install.sh " +
                      VYXEL_SOURCE_ROOT + "/tests/matter_js " + MATTER_JS_DIR,
                  600s,
                  true);
  if (installed.status != 0) {
    state.SkipWithError(("matter.js could not be installed: " + installed.output).c_str());
    return;
  }
  const char* runs_env = std::getenv("VYXEL_BENCH_MATTER_RUNS");
  const int runs = std::max(1, runs_env != nullptr ? std::atoi(runs_env) : 3);
  std::vector<double> ours, ours_call, example, example_call;
  for (auto _ : state) {
    for (int i = 0; i < runs; i++) {
      const Run run = commission_our_device();
      if (!run.error.empty()) {
        state.SkipWithError(("our device: " + run.error).c_str());
        return;
      }
      ours.push_back(run.first_message_to_complete_ms);
      ours_call.push_back(run.from_commission_call_ms);
    }
    for (int i = 0; i < runs; i++) {
      const Run run = commission_example_device();
      if (!run.error.empty()) {
        state.SkipWithError(("matter.js example device: " + run.error).c_str());
        return;
      }
      example.push_back(run.first_message_to_complete_ms);
      example_call.push_back(run.from_commission_call_ms);
    }
  }
  state.counters["device_commissioning_ms"] = median(ours);
  state.counters["device_commissioning_min_ms"] = *std::min_element(ours.begin(), ours.end());
  state.counters["device_commissioning_max_ms"] = *std::max_element(ours.begin(), ours.end());
  state.counters["device_with_discovery_ms"] = median(ours_call);
  state.counters["example_device_commissioning_ms"] = median(example);
  state.counters["example_device_commissioning_min_ms"] =
      *std::min_element(example.begin(), example.end());
  state.counters["example_device_commissioning_max_ms"] =
      *std::max_element(example.begin(), example.end());
  state.counters["example_device_with_discovery_ms"] = median(example_call);
  state.counters["runs"] = runs;
}
BENCHMARK(BM_MatterCommissioning)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
