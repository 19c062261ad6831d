// vyxel-sim: one simulated co-processor. Its persistent state lives in the state directory; the
// log UART's bytes go to standard output, exactly as the chip sends them.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "board_socket.h"
#include "link_socket.h"
#include "sim_ble.h"
#include "sim_core.h"
#include "sim_hci.h"
#include "sim_libc.h"
#include "sim_nvm3.h"
#include "sim_nwp.h"
#include "sim_nwp_ble_rf.h"
#include "sim_nwp_rf.h"

namespace {

void usage(FILE* out) {
  fprintf(
      out,
      "usage: vyxel-sim --state DIR [--board LINE]... [--halt-on-crash] [--tap NAME]\n"
      "                 [--hci PATH]\n"
      "       vyxel-sim [--state DIR] --print-world\n"
      "  --state DIR       directory of the co-processor's persistent state (created if absent)\n"
      "  --board LINE      a board line before the reset ('button start down')\n"
      "  --tap NAME        bridge the access point to the Linux TAP interface NAME (needs root)\n"
      "  --hci PATH        a Bluetooth LE controller for a host stack on the simulated air: it\n"
      "                    speaks the HCI UART transport (H4) on a pseudo-terminal, and PATH\n"
      "                    becomes a symbolic link to it (open it as a serial port at any baud\n"
      "                    rate; noble: BLUETOOTH_HCI_SOCKET_UART_PORT=PATH)\n"
      "  --print-world     print the radio world (DIR/world.json or the default one), with\n"
      "                    its passphrases, and exit\n"
      "  --halt-on-crash   after a crash report keep the firmware halted for a debugger\n"
      "                    instead of exiting with status %d\n",
      SIM_CORE_CRASH_EXIT_STATUS);
  fprintf(out,
          "\nboard lines of the radio test air (on DIR/board.sock; answers go to the asker):\n"
          "%s",
          SIM_NWP_RF_BOARD_HELP);
  fprintf(out,
          "\nboard lines of the Bluetooth LE test air (direct test mode, packet error rate):\n%s",
          SIM_NWP_BLE_RF_BOARD_HELP);
  fprintf(out, "\n%s", sim_ble_central_help());
  fprintf(out, "\nboard line of the HCI controller (--hci):\n%s", SIM_HCI_BOARD_HELP);
}

// "rf ..." board lines: the radio test air, answered to the client that asked.
const char* rf_board_line(int argc, const char* const* argv, void* context) {
  (void)context;
  char answer[2048];
  const char* error = sim_nwp_rf_board_command(argc, argv, answer, sizeof(answer));
  if (error == nullptr && answer[0] != '\0') {
    sim_board_socket_answer(answer);
  }
  return error;
}

// "blerf ...": the Bluetooth LE test air, answered to the client that asked.
const char* blerf_board_line(int argc, const char* const* argv, void* context) {
  (void)context;
  char answer[512];
  const char* error = sim_nwp_ble_rf_board_command(argc, argv, answer, sizeof(answer));
  if (error == nullptr && answer[0] != '\0') {
    sim_board_socket_answer(answer);
  }
  return error;
}

// "hci": the HCI controller's status line.
const char* hci_board_line(int argc, const char* const* argv, void* context) {
  (void)argv;
  (void)context;
  if (argc != 1) {
    return "usage: hci";
  }
  char line[512];
  if (!sim_hci_status(line, sizeof(line))) {
    return "no HCI controller (start vyxel-sim with --hci PATH)";
  }
  sim_board_socket_answer(line);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::string state_dir;
  bool halt_on_crash = false;
  bool print_world = false;
  std::string tap;
  std::string hci;
  std::vector<std::string> board_lines;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--state" && i + 1 < argc) {
      state_dir = argv[++i];
    } else if (arg == "--board" && i + 1 < argc) {
      board_lines.push_back(argv[++i]);
    } else if (arg == "--halt-on-crash") {
      halt_on_crash = true;
    } else if (arg == "--tap" && i + 1 < argc) {
      tap = argv[++i];
    } else if (arg == "--hci" && i + 1 < argc) {
      hci = argv[++i];
    } else if (arg == "--print-world") {
      print_world = true;
    } else if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "vyxel-sim: unknown argument '%s'\n", arg.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (print_world) {
    sim_nwp_set_state_dir(state_dir.empty() ? nullptr : state_dir.c_str());
    sim_nwp_world_print(stdout);
    return 0;
  }
  if (state_dir.empty()) {
    usage(stderr);
    return 2;
  }
  if (mkdir(state_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "vyxel-sim: cannot create %s: %s\n", state_dir.c_str(), strerror(errno));
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  sim_core_set_halt_on_crash(halt_on_crash);
  // The network processor keeps its identity (addresses, version) in the state directory.
  sim_nwp_set_state_dir(state_dir.c_str());
  // The NVM3 flash area is the image file DIR/nvm3.img.
  if (!sim_nvm3_set_state_dir(state_dir.c_str())) {
    return 2;
  }
  // The access point's LAN: a TAP interface, or the internal segment.
  if (!tap.empty()) {
    char error[256];
    if (!sim_nwp_lan_open_tap(tap.c_str(), error, sizeof(error))) {
      fprintf(stderr, "vyxel-sim: %s\n", error);
      return 2;
    }
  }
  // Board lines that change the radio world.
  sim_board_socket_add_command("world", sim_nwp_world_board_command, nullptr);
  sim_board_socket_add_command("rf", rf_board_line, nullptr);
  sim_board_socket_add_command("blerf", blerf_board_line, nullptr);
  // Board lines of the scripted BLE central on the simulated air; it answers every client.
  sim_ble_central_start(state_dir.c_str(), sim_board_socket_report);
  sim_board_socket_add_command("ble", sim_ble_board_command, nullptr);
  // The HCI controller: a host stack's central on the same air.
  if (!hci.empty()) {
    char error[512];
    if (!sim_hci_start(hci.c_str(), error, sizeof(error))) {
      fprintf(stderr, "vyxel-sim: %s\n", error);
      return 2;
    }
  }
  sim_board_socket_add_command("hci", hci_board_line, nullptr);
  // The board's connectors: the host link (USART0's wire) and the board (sync line, buttons,
  // switch, encoder, status LED).
  if (!sim_link_socket_start(state_dir.c_str()) || !sim_board_socket_start(state_dir.c_str())) {
    return 2;
  }
  for (const std::string& line : board_lines) {
    if (!sim_board_socket_apply(line.c_str())) {
      return 2;
    }
  }
  // The reset: the firmware's entry point runs on this thread and never returns.
  qoro_firmware_main();
  return 1;
}
