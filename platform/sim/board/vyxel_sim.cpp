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
#include "sim_uart.h"

namespace {

void usage(FILE* out) {
  fprintf(
      out,
      "usage: vyxel-sim --state DIR [--board LINE]... [--halt-on-crash] [--tap NAME]\n"
      "                 [--hci PATH] [--unpaced-link]\n"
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
      "                    instead of exiting with status %d\n"
      "  --unpaced-link    benchmarks: the host link's UART moves bytes as fast as the\n"
      "                    simulation can, not at 11,250,000 baud (the firmware's own capacity)\n",
      SIM_CORE_CRASH_EXIT_STATUS);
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

void help() {
  usage(stdout);
  printf(
      "\n"
      "Runs one simulated VYXEL co-processor (the whole firmware on a simulated SiWx917) until it\n"
      "is killed. Its log UART goes to standard output, byte for byte as the chip sends it.\n"
      "\n"
      "The state directory DIR:\n"
      "  link.sock    the host link (USART0): the wire's bytes both ways; vyxel-host --sim DIR\n"
      "               and the host library connect here\n"
      "  board.sock   the board connector: lines below\n"
      "  " SIM_NVM3_IMAGE_FILE ", " SIM_NVM3_WEAR_FILE
      "   the NVM3 flash area and its wear counts (kept across runs)\n"
      "  " SIM_NWP_IDENTITY_FILE
      "     the network processor's identity (MAC and BLE addresses, version)\n"
      "  " SIM_NWP_WORLD_FILE
      "   the radio world, if present (else the default world: --print-world)\n"
      "  nwp_flash.img   the network processor's common flash (the key storage)\n"
      "  " SIM_NWP_CALIBRATION_FILE
      "   the radio's calibration area (kept across runs)\n"
      "  " SIM_BLE_CENTRAL_FILE
      "   the scripted BLE central's identity and bond (ble board lines)\n"
      "\n"
      "Board connector (DIR/board.sock): a Unix stream socket; any number of clients, e.g.\n"
      "  socat - UNIX-CONNECT:DIR/board.sock\n");
  sim_board_socket_print_help(stdout);
  printf(
      "\n"
      "Example:\n"
      "  vyxel-sim --state run --board 'switch apps' > run/vyxel-sim.log &\n"
      "  vyxel-host --sim run shell -c uptime\n"
      "  echo 'button ok down' | socat - UNIX-CONNECT:run/board.sock\n");
}

}  // namespace

// Board lines that other parts of the simulation add, with their descriptions for --help.
constexpr const char* kWorldHelp =
    "world add SSID SECURITY [PASSPHRASE] [channel=N] [rssi=N] [bssid=MAC]\n"
    "                             an access point appears (or is replaced)\n"
    "world remove SSID            it disappears (the station notices after its beacon time-out)\n"
    "world passphrase SSID PASSPHRASE\n"
    "                             it restarts with a new passphrase and drops its stations\n"
    "world rssi SSID DBM          its signal changes";

int main(int argc, char** argv) {
  // First, so that --help lists them.
  sim_board_socket_add_command_with_help("world", kWorldHelp, sim_nwp_world_board_command, nullptr);
  // The radio test air; its answers go to the client that asked.
  sim_board_socket_add_command_with_help("rf", SIM_NWP_RF_BOARD_HELP, rf_board_line, nullptr);
  // The scripted BLE central on the simulated air.
  sim_board_socket_add_command_with_help(
      "ble", sim_ble_central_help(), sim_ble_board_command, nullptr);
  // The Bluetooth LE test air and the HCI controller (--hci).
  sim_board_socket_add_command_with_help(
      "blerf", SIM_NWP_BLE_RF_BOARD_HELP, blerf_board_line, nullptr);
  sim_board_socket_add_command_with_help("hci", SIM_HCI_BOARD_HELP, hci_board_line, nullptr);
  std::string state_dir;
  bool halt_on_crash = false;
  bool print_world = false;
  bool unpaced_link = false;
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
    } else if (arg == "--unpaced-link") {
      unpaced_link = true;
    } else if (arg == "--print-world") {
      print_world = true;
    } else if (arg == "--help" || arg == "-h") {
      help();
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
  if (unpaced_link) {
    sim_uart_set_unpaced(0, true);  // USART0, the host link
  }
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
  // The scripted BLE central on the simulated air (its "ble" lines answer every client).
  sim_ble_central_start(state_dir.c_str(), sim_board_socket_report);
  // The HCI controller: a host stack's central on the same air.
  if (!hci.empty()) {
    char error[512];
    if (!sim_hci_start(hci.c_str(), error, sizeof(error))) {
      fprintf(stderr, "vyxel-sim: %s\n", error);
      return 2;
    }
  }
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
