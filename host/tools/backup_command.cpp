// vyxel-host backup: the co-processor's key storage area as a file (channel 6).
//   backup save FILE              the whole area (20480 bytes) into FILE, written whole or not at
//                                 all, readable by its owner only (it may hold keys stored plain)
//   backup restore FILE [--force] the area from FILE: a file that is no key storage image is
//                                 refused (--force takes a damaged one as it is); a failure or an
//                                 interruption (Ctrl-C) after the wipe puts the previous content
//                                 back
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host_tool.h"
#include "vyxel/link/crypto_backup.h"

namespace {

using vyxel::host::Context;
using vyxel::host::print_line;
using vyxel::host::seconds;
using namespace vyxel::link::crypto_backup;

struct BackupOptions {
  double timeout = 10;
  double sync_timeout = 10;
  std::string file;
  bool force = false;
};

BackupOptions options;

// Writes `bytes` to `path` through a temporary file in the same directory, mode 0600.
bool write_whole(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::string temporary = path + ".part";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    return false;
  }
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) {
      break;
    }
    written += static_cast<size_t>(n);
  }
  const bool ok = written == bytes.size() && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

int run_save(Context& context) {
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  BackupClient client(context.link);
  Status status = Status::kOk;
  std::optional<std::vector<uint8_t>> image = client.save(seconds(options.timeout), &status);
  if (!image) {
    std::fprintf(stderr, "vyxel-host: backup save: %s\n", to_string(status).c_str());
    return 1;
  }
  if (!write_whole(options.file, *image)) {
    std::fprintf(
        stderr, "vyxel-host: cannot write %s: %s\n", options.file.c_str(), std::strerror(errno));
    return 1;
  }
  print_line("backup: saved " + std::to_string(image->size()) + " bytes to " + options.file);
  return 0;
}

int run_restore(Context& context) {
  std::ifstream in(options.file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vyxel-host: cannot read %s\n", options.file.c_str());
    return 2;
  }
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  // Refuse a file that cannot be an image before touching the co-processor.
  const std::string problem = check_image(image);
  if (image.size() != kImageSize || (!problem.empty() && !options.force)) {
    std::fprintf(stderr,
                 "vyxel-host: backup restore: %s is not a key storage image: %s%s\n",
                 options.file.c_str(),
                 problem.c_str(),
                 image.size() == kImageSize ? " (--force restores it as it is)" : "");
    return 1;
  }
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  BackupClient client(context.link);
  const RestoreReport report = client.restore(image, seconds(options.timeout), options.force, [] {
    return vyxel::host::stop_requested(std::chrono::milliseconds(0));
  });
  if (report.status != Status::kOk) {
    std::fprintf(stderr,
                 "vyxel-host: backup restore: %s (%s); %s\n",
                 to_string(report.status).c_str(),
                 report.detail.c_str(),
                 report.rolled_back ? "the previous content is back"
                                    : "the storage may be incomplete: restore again");
    return 1;
  }
  print_line("backup: restored " + std::to_string(image.size()) + " bytes from " + options.file);
  return 0;
}

void add_backup_commands(CLI::App& app, std::vector<vyxel::host::Command>& commands) {
  CLI::App* backup = vyxel::host::add_command(app,
                                              "backup",
                                              "save and restore the device's key storage",
                                              "vyxel-host --sim run backup save keys.img");
  backup->require_subcommand(1);
  backup->add_option("--timeout", options.timeout, "seconds to wait for each answer")
      ->capture_default_str();
  backup->add_option("--sync-timeout", options.sync_timeout, "seconds to wait for the sync")
      ->capture_default_str();
  CLI::App* save = vyxel::host::add_command(*backup,
                                            "save",
                                            "write the key storage area to a file",
                                            "vyxel-host --sim run backup save keys.img");
  save->add_option("file", options.file, "the image file")->required();
  commands.push_back({save, run_save});
  CLI::App* restore = vyxel::host::add_command(
      *backup, "restore", "put a saved image back", "vyxel-host --sim run backup restore keys.img");
  restore->add_option("file", options.file, "the image file")->required();
  restore->add_flag("--force", options.force, "restore an image whose records do not parse");
  commands.push_back({restore, run_restore});
}

}  // namespace

VYXEL_HOST_COMMANDS(add_backup_commands);
