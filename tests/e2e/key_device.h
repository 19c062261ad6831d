// A simulated co-processor for the key storage's end-to-end tests, driven through the host
// library as a host controller (or a production line) would: its CLI session for the key tool,
// the TLS crypto client (channel 7) and the backup client (channel 6). Also what the provisioning
// flow needs around it: a test CA made with openssl, and a TLS 1.3 handshake between
// `openssl s_client` with the vyxel provider and `openssl s_server -Verify 1`.
//
// The simulator takes one host at a time: disconnect() before another program (vyxel-host,
// openssl with the provider) talks to it; the next call of the library connects again.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/sim_process.h"
#include "vyxel/link/cli_session.h"
#include "vyxel/link/crypto_backup.h"
#include "vyxel/link/link.h"
#include "vyxel/link/sim_transport.h"
#include "vyxel/link/tls_crypto.h"

namespace key_e2e {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr auto kWait = 20s;

inline std::string hex(const Bytes& bytes) {
  std::string text;
  for (uint8_t byte : bytes) {
    char digits[3];
    snprintf(digits, sizeof(digits), "%02X", byte);
    text += digits;
  }
  return text;
}

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The data bytes of a `crypto read` listing ("00000000: aa bb ..." lines after "key_data:").
inline Bytes key_data_of(const std::string& listing) {
  Bytes bytes;
  const size_t start = listing.find("key_data:");
  if (start == std::string::npos) {
    return bytes;
  }
  static const std::regex line(R"(^[0-9a-f]{8}: ((?:[0-9a-f]{2} )+)\s*$)");
  size_t at = start;
  for (size_t end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1) {
    std::smatch match;
    const std::string text = listing.substr(at, end - at);
    if (std::regex_match(text, match, line)) {
      const std::string pairs = match[1];
      for (size_t i = 0; i + 2 < pairs.size() + 1; i += 3) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(pairs.substr(i, 2), nullptr, 16)));
      }
    }
  }
  return bytes;
}

// A free TCP port on loopback (bound and released: another program may take it in between, which
// a test reports as a failed start of its server).
inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

class KeyDevice {
 public:
  KeyDevice() : state_("vyxel-keys"), sim_(state_.path()) {
    // Every start-up hook has run: the backup server's channel is registered.
    EXPECT_TRUE(sim_.wait_started()) << sim_.log();
  }
  ~KeyDevice() { disconnect(); }

  const StateDir& state() const { return state_; }
  const std::string& dir() const { return state_.path(); }
  SimProcess& sim() { return sim_; }

  // Cuts the power and starts again on the same state.
  void restart() {
    disconnect();
    sim_.restart();
    ASSERT_TRUE(sim_.wait_started()) << sim_.log();
  }

  void disconnect() {
    if (session_) {
      // The co-processor takes one session at a time: end ours before another host comes.
      if (session_->disconnects() == 0 && session_->disconnect(kWait)) {
        EXPECT_FALSE(sim_.wait_for_line("[CliShell] \x1b[0mStopped", kWait).empty());
      }
      session_.reset();
    }
    tls_.reset();
    backup_.reset();
    link_.reset();
  }

  vyxel::link::Link& link() {
    if (!link_) {
      link_ = std::make_unique<vyxel::link::Link>(
          vyxel::link::SimTransport::connect(state_.path(), kSimStartDeadline));
      link_->start();
      // The co-processor synced with an earlier host: ask for a new sync.
      if (!link_->wait_in_sync(300ms)) {
        EXPECT_TRUE(link_->resync(kWait)) << sim_.log();
      }
    }
    return *link_;
  }

  vyxel::link::tls_crypto::TlsCryptoClient& tls() {
    if (!tls_) {
      tls_ = std::make_unique<vyxel::link::tls_crypto::TlsCryptoClient>(link());
    }
    return *tls_;
  }

  vyxel::link::crypto_backup::BackupClient& backup() {
    if (!backup_) {
      backup_ = std::make_unique<vyxel::link::crypto_backup::BackupClient>(link());
    }
    return *backup_;
  }

  // Runs one command line in the CLI session and returns what it printed, line ends "\n",
  // without the echo of the line and the next prompt.
  std::string run(const std::string& line) {
    if (!session_) {
      session_ = std::make_unique<vyxel::link::CliSession>(link());
      EXPECT_TRUE(session_->spawn(kWait));
      EXPECT_TRUE(session_->wait_prompt(kWait)) << session_->output() << sim_.log();
    }
    session_->take_output();
    EXPECT_TRUE(session_->type(line + "\r", kWait));
    EXPECT_TRUE(session_->wait_prompt(kWait)) << line << ": " << session_->output();
    std::string output = vyxel::link::terminal_to_lines(session_->take_output());
    const size_t echo = output.find('\n');
    output = echo == std::string::npos ? "" : output.substr(echo + 1);
    // The prompt comes on a line of its own.
    const size_t prompt = output.rfind('\n');
    return prompt == std::string::npos ? "" : output.substr(0, prompt);
  }

  // The whole key storage area, as the backup channel reads it.
  Bytes image() {
    std::optional<Bytes> saved = backup().save(kWait);
    EXPECT_TRUE(saved.has_value());
    return saved.value_or(Bytes());
  }

 private:
  StateDir state_;
  SimProcess sim_;
  std::unique_ptr<vyxel::link::Link> link_;
  std::unique_ptr<vyxel::link::CliSession> session_;
  std::unique_ptr<vyxel::link::tls_crypto::TlsCryptoClient> tls_;
  std::unique_ptr<vyxel::link::crypto_backup::BackupClient> backup_;
};

// A test CA and a TLS server identity made with openssl, in a directory of their own, and an
// OpenSSL configuration that loads the vyxel provider for a simulator's state directory.
class TestPki {
 public:
  explicit TestPki(const std::string& sim_dir) : dir_("vyxel-pki") {
    const std::string d = dir_.path();
    const CommandResult made = run_command(
        "cd " + d +
            " && openssl ecparam -name prime256v1 -genkey -noout -out ca.key"
            " && openssl req -x509 -new -key ca.key -subj '/CN=Vyxel Test CA' -days 2 -out ca.pem"
            " && openssl ecparam -name prime256v1 -genkey -noout -out server.key"
            " && openssl req -x509 -new -key server.key -subj '/CN=localhost' -days 2"
            " -out server.pem",
        60s,
        true);
    EXPECT_EQ(made.status, 0) << made.output;
    write_config("openssl.cnf", VYXEL_PROVIDER_PATH, sim_dir);
#ifdef VYXEL_PROVIDER_PLAIN_PATH
    write_config("openssl-plain.cnf", VYXEL_PROVIDER_PLAIN_PATH, sim_dir);
#endif
    dir_.write("slot0.pem", "-----BEGIN VYXEL KEY-----\nslot=0\n-----END VYXEL KEY-----\n");
  }

  std::string file(const std::string& name) const { return dir_.file(name); }
  // The environment prefix of a command that loads the provider, for openssl or else for curl.
  // In the sanitizer build the instrumented provider needs the sanitizer's runtime first in the
  // process: it is preloaded into openssl; curl hangs with it preloaded and gets the provider
  // built without the sanitizers.
  std::string with_provider(bool for_curl = false) const {
#ifdef VYXEL_ASAN_RUNTIME
    if (for_curl) {
      return "OPENSSL_CONF=" + dir_.file("openssl-plain.cnf") + " ";
    }
    return "LD_PRELOAD=" VYXEL_ASAN_RUNTIME " OPENSSL_CONF=" + dir_.file("openssl.cnf") + " ";
#else
    (void)for_curl;
    return "OPENSSL_CONF=" + dir_.file("openssl.cnf") + " ";
#endif
  }

  // Verifies a DER CSR's self-signature: the openssl output.
  CommandResult verify_csr(const Bytes& der) const {
    write_file(dir_.file("device.csr"), der);
    return run_command(
        "openssl req -inform DER -in " + dir_.file("device.csr") + " -noout -verify -subject",
        60s,
        true);
  }

  // The CA's DER certificate for a DER CSR.
  Bytes sign_csr(const Bytes& der) const {
    write_file(dir_.file("device.csr"), der);
    const CommandResult signed_csr =
        run_command("cd " + dir_.path() +
                        " && openssl x509 -req -inform DER -in device.csr -CA ca.pem -CAkey ca.key"
                        " -CAcreateserial -days 2 -outform DER -out device.der",
                    60s,
                    true);
    EXPECT_EQ(signed_csr.status, 0) << signed_csr.output;
    return read_file(dir_.file("device.der"));
  }

  struct Handshake {
    bool client_ok = false;
    std::string client_output;
    std::string server_output;
  };

  // A TLS 1.3 handshake with client authentication on loopback: `client` is the client's key and
  // certificate options (for s_client; with `use_curl`, curl's). The server requires a client
  // certificate issued by the test CA and prints what it got.
  Handshake handshake(const std::string& client, bool use_curl = false) const {
    Handshake result;
    const int port = free_port();
    const std::string d = dir_.path();
    ChildOptions options;
    options.own_group = true;
    options.err = ChildOptions::Stderr::kMerge;
    // s_server ends when its standard input does: a sleep holds it open for the exchange.
    ChildProcess server(
        {"/bin/sh",
         "-c",
         "sleep 120 | exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
             d + "/server.pem -key " + d + "/server.key -CAfile " + d +
             "/ca.pem -Verify 1 -tls1_3 -naccept 1" + (use_curl ? " -www" : "")},
        options);
    if (server.wait_for_line("ACCEPT", 30s).empty()) {
      ADD_FAILURE() << "s_server did not start: " << server.output_now();
      return result;
    }
    const CommandResult client_run =
        use_curl ? run_command(with_provider(true) + "curl -sS --max-time 60 --cacert " + d +
                                   "/server.pem " + client +
                                   " https://localhost:" + std::to_string(port) + "/",
                               90s,
                               true)
                 : run_command("printf 'ping\\n' | " + with_provider() +
                                   "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                   " -tls1_3 -no_ign_eof -verify_return_error -CAfile " + d +
                                   "/server.pem " + client,
                               90s,
                               true);
    result.client_ok = client_run.status == 0;
    result.client_output = client_run.output;
    // The server has verified the client's certificate (its chain, depth 1 then 0) by the time
    // the client is through; without a connection there is nothing to wait for.
    if (result.client_ok) {
      server.wait_for_line("depth=0", 10s);
    }
    result.server_output = server.output_now();
    return result;
  }

 private:
  // An OpenSSL configuration that loads the provider `module` for the simulator's state directory.
  void write_config(const std::string& name, const char* module, const std::string& sim_dir) {
    dir_.write(name,
               std::string("openssl_conf = openssl_init\n"
                           "[openssl_init]\n"
                           "providers = provider_sect\n"
                           "[provider_sect]\n"
                           "default = default_sect\n"
                           "vyxel = vyxel_sect\n"
                           "[default_sect]\n"
                           "activate = 1\n"
                           "[vyxel_sect]\n"
                           "module = ") +
                   module + "\nsim_dir = " + sim_dir + "\nactivate = 1\n");
  }

  StateDir dir_;
};

}  // namespace key_e2e
