// Shell sessions driven through a pipe: a test thread types bytes into Alice's side and reads
// the terminal output the shell writes back, byte for byte.
#include "cli/shell/cli_shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>

#include "cli/cli_command.h"
#include "qoro/core/kernel.h"
#include "qoro/core/memmgr.h"
#include "qoro/core/thread.h"
#include "tests/harness/qoro_test.h"

namespace {

// Bytes each side of the test pipe holds. The largest single block typed or read here is the
// 2048-byte line.
constexpr size_t kPipeCapacity = 8192;
// read() gives up after this long, so a missing byte shows up as a mismatch in expect() instead of
// a hang.
constexpr uint32_t kOutputDeadlineMs = 10000;

// Keys as a terminal sends them.
const std::string kUp = "\x1b[A";
const std::string kDown = "\x1b[B";
const std::string kRight = "\x1b[C";
const std::string kLeft = "\x1b[D";
const std::string kHome = "\x1b[H";
const std::string kEnd = "\x1b[F";
// Ctrl+arrow as sent by xterm-style terminals; the ";5" parameter is the Ctrl modifier.
const std::string kCtrlLeft = "\x1b[1;5D";
const std::string kCtrlRight = "\x1b[1;5C";
const std::string kCtrlC = "\x03";
const std::string kCtrlD = "\x04";
const std::string kCtrlL = "\x0c";
const std::string kCtrlW = "\x17";
const std::string kTab = "\t";

// Terminal sequences the shell writes.
const std::string kPrompt = "sh>: ";  // five columns
// Cursor to absolute column n, 1-based, as the editor writes it for Home, End, word moves and
// Ctrl+W.
std::string column(size_t n) { return "\033[" + std::to_string(n) + "G"; }
std::string up(size_t n) { return "\033[" + std::to_string(n) + "A"; }
std::string down(size_t n) { return "\033[" + std::to_string(n) + "B"; }
// Help listings and completion lists pad each name to 30 columns.
std::string pad30(const std::string& name) { return name + std::string(30 - name.size(), ' '); }
std::string prompt_line() { return "\r\n" + kPrompt; }
// What Up/Down print when they show an entry.
std::string shown(const std::string& entry) { return "\033[1G" + kPrompt + entry + "\033[0K"; }
// What Ctrl+L prints: the whole line and the cursor column; used to look at the editor's state.
std::string redraw(const std::string& line, size_t cursor) {
  // The cursor column is the prompt length plus cursor plus 1, the same as column_of in the
  // editor. Example: cursor 2 after "sh>: " is column 8.
  return "\033[2J\033[3J\033[1;1H" + kPrompt + line + column(kPrompt.size() + cursor + 1);
}

// Control characters made readable in failure messages.
std::string visible(const std::string& text) {
  // Makes EXPECT_EQ diffs readable. ESC, CR, LF and BEL get named escapes, and any other byte
  // outside 0x20–0x7E is shown as \xHH.
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case 0x1b:
        out += "\\e";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0x07:
        out += "\\a";
        break;
      default:
        if (c < 0x20 || c > 0x7e) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

void write_stdout(std::string_view text) { qoro_thread_stdout_write(text.data(), text.size()); }

// Test commands; their context is the Recorder.
struct Recorder {
  // Incremented on command threads and read on the test thread, hence atomic.
  std::atomic<int> marks{0};
  const char* tag = "context";
};

// make_registry gives each named command its own name as context, so the output shows which
// command ran.
void cmd_name(PipeSide*, QoroString*, void* context) {
  write_stdout(static_cast<const char*>(context));
}

// The brackets show the exact argument text. "echo a  b" prints "[a  b]": the inner double space
// is kept, and plain "echo" gives "[]".
void cmd_echo(PipeSide*, QoroString* args, void*) {
  write_stdout("[" + std::string(qoro_string_get_cstr(args)) + "]");
}

// Shows the thread the command ran on: "where" runs on a thread named after it, "inline" on the
// shell's own thread.
void cmd_where(PipeSide*, QoroString*, void* context) {
  write_stdout("thread=" + std::string(qoro_thread_get_name(qoro_thread_get_current())) + " " +
               static_cast<Recorder*>(context)->tag);
}

// Blocks until three bytes arrive on its standard input.
// CommandsRunOnTheirOwnThreadWithThePipeAsTerminal shows that this input is the pipe, fed with the
// bytes typed after Enter.
void cmd_read3(PipeSide*, QoroString*, void*) {
  char bytes[3] = {};
  const size_t got = qoro_thread_stdin_read(bytes, sizeof(bytes), QoroWaitForever);
  write_stdout("got:" + std::string(bytes, got) + "\r\n");
}

// Polls until Ctrl+C arrives or the pipe breaks. CtrlCReachesARunningCommand uses it to show that
// the key reaches the command rather than the editor.
void cmd_loop(PipeSide* pipe, QoroString*, void*) {
  write_stdout("looping\r\n");
  while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
    qoro_delay_tick(1);
  }
  write_stdout("stopped\r\n");
}

void cmd_mark(PipeSide*, QoroString*, void* context) { static_cast<Recorder*>(context)->marks++; }

// Registered without stdio attached, so this text goes to the test log and not to the pipe.
void cmd_quiet(PipeSide*, QoroString*, void*) { write_stdout("not on the terminal\n"); }

void motd(void*) { write_stdout("Welcome\r\n"); }

// The test registry: command names, flags and contexts.
CliRegistry* make_registry(Recorder* recorder) {
  CliRegistry* registry = cli_registry_alloc();
  // Shared prefixes drive the completion tests: "fr" matches two names, "ta" five and "upt" one.
  static const char* kNamed[] = {
      "free", "free_blocks", "uptime", "ta1", "ta2", "ta3", "ta4", "ta5"};
  for (const char* name : kNamed) {
    cli_registry_add_command_ex(
        registry, name, CliCommandFlagDefault, cmd_name, const_cast<char*>(name), 2048);
  }
  cli_registry_add_command(registry, "echo", CliCommandFlagDefault, cmd_echo, nullptr);
  cli_registry_add_command_ex(registry, "where", CliCommandFlagDefault, cmd_where, recorder, 2048);
  cli_registry_add_command(registry, "inline", CliCommandFlagUseShellThread, cmd_where, recorder);
  cli_registry_add_command(registry, "read3", CliCommandFlagDefault, cmd_read3, nullptr);
  cli_registry_add_command(registry, "loop", CliCommandFlagDefault, cmd_loop, nullptr);
  cli_registry_add_command(registry, "mark", CliCommandFlagDefault, cmd_mark, recorder);
  cli_registry_add_command(registry, "quiet", CliCommandFlagDontAttachStdio, cmd_quiet, nullptr);
  return registry;
}

// One shell on a fresh pipe, driven from the calling (test) thread.
class Session {
 public:
  // With free_pipe, Bob's side belongs to the shell, so bob_ is cleared and finish() does not free
  // it. With start false, the test can type or hang up before the shell runs.
  explicit Session(CliRegistry* registry,
                   const char* prompt = "sh",
                   bool free_pipe = false,
                   bool start = true) {
    PipeSideBundle pipe = pipe_alloc(kPipeCapacity, 1);
    alice_ = pipe.alices_side;
    bob_ = pipe.bobs_side;
    shell_ = cli_shell_alloc(motd, nullptr, bob_, registry, nullptr);
    if (prompt != nullptr) {
      cli_shell_set_prompt(shell_, prompt);
    }
    if (free_pipe) {
      cli_shell_free_pipe_on_exit(shell_);
      bob_ = nullptr;
    }
    if (start) {
      cli_shell_start(shell_);
    }
  }

  void start() { cli_shell_start(shell_); }

  CliShell* shell() { return shell_; }
  PipeSide* alice() { return alice_; }

  // Fails the test if the pipe takes fewer bytes than given.
  void type(const std::string& bytes) {
    ASSERT_EQ(pipe_send(alice_, bytes.data(), bytes.size()), bytes.size());
  }

  // Reads exactly `count` bytes, or what arrived before the deadline.
  std::string read(size_t count) {
    // Polls the pipe and never takes more than is still wanted, so later output stays for the next
    // read.
    std::string got;
    const uint32_t start = qoro_get_tick();
    while (got.size() < count && qoro_get_tick() - start < kOutputDeadlineMs) {
      const size_t available = pipe_bytes_available(alice_);
      if (available == 0) {
        qoro_delay_tick(1);
        continue;
      }
      std::string chunk(std::min(available, count - got.size()), '\0');
      chunk.resize(pipe_receive(alice_, chunk.data(), chunk.size()));
      got += chunk;
    }
    return got;
  }

  // Compares the readable forms, so control bytes are visible in a failure message.
  void expect(const std::string& output) {
    EXPECT_EQ(visible(read(output.size())), visible(output));
  }

  // Ends the session with "exit" (if still running), then checks that nothing else was written.
  void finish(bool send_exit = true) {
    // Sends "exit" and expects only its echo, then joins the shell. Any output still unread after
    // that fails the test before everything is freed.
    if (send_exit) {
      type("exit\r");
      expect("exit\r\n");
    }
    cli_shell_join(shell_);
    // alice_ is null after hang_up, and then there is nothing left to read or free.
    if (alice_ != nullptr) {
      EXPECT_EQ(visible(read(pipe_bytes_available(alice_))), "");
    }
    cli_shell_free(shell_);
    if (bob_ != nullptr) {
      pipe_free(bob_);
    }
    if (alice_ != nullptr) {
      pipe_free(alice_);
    }
  }

  // Frees Alice's side (the other party hangs up).
  void hang_up() {
    // Freeing Alice's side is what the shell sees as a broken pipe.
    pipe_free(alice_);
    alice_ = nullptr;
  }

 private:
  PipeSide* alice_ = nullptr;
  PipeSide* bob_ = nullptr;
  CliShell* shell_ = nullptr;
};

// The motd output followed by the first prompt on a new line.
const std::string kGreeting = "Welcome\r\n" + prompt_line();

TEST(CliShell, GreetsRunsCommandsAndReleasesEverythingOnExit) {
  qoro_test_run([] {
    // The heap is measured around the registry, the session and its threads, so anything the
    // session keeps shows up as a difference.
    const size_t heap_before = memmgr_get_free_heap();
    Recorder recorder;
    CliRegistry* registry = make_registry(&recorder);
    Session session(registry);
    session.expect(kGreeting);
    session.type("echo a  b\r");
    session.expect("echo a  b\r\n[a  b]" + prompt_line());
    session.type("echo\r");
    session.expect("echo\r\n[]" + prompt_line());
    session.type("nope x\r");
    // An unknown command gets a red error naming only its first word.
    session.expect("nope x\r\n\033[31mcould not find command `nope`, try `help`\033[0m" +
                   prompt_line());
    session.finish();
    cli_registry_free(registry);
    EXPECT_EQ(memmgr_get_free_heap(), heap_before);
  });
}

TEST(CliShell, HelpListsBothRegistriesThreeToARow) {
  qoro_test_run([] {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "alpha", CliCommandFlagDefault, cmd_echo, nullptr);
    cli_registry_add_command(registry, "beta", CliCommandFlagDefault, cmd_echo, nullptr);
    Session session(registry);
    session.expect(kGreeting);
    // Globals come first, then the built-ins, three names to a row with the colour around the
    // whole list. Here that is five names in two rows.
    const std::string listing = "Available commands:\r\n\033[32m" + pad30("alpha") + pad30("beta") +
                                pad30("?") + "\r\n" + pad30("exit") + pad30("help") +
                                "\033[0m\r\nRead the manual: [insert docs link here]\r\n";
    session.type("help\r");
    session.expect("help\r\n" + listing + prompt_line());
    session.type("?\r");
    session.expect("?\r\n" + listing + prompt_line());
    session.finish();
    cli_registry_free(registry);
  });
}

// A global command named "help" hides the built-in one.
TEST(CliShell, GlobalRegistryIsSearchedBeforeTheBuiltInCommands) {
  qoro_test_run([] {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(
        registry, "help", CliCommandFlagDefault, cmd_name, const_cast<char*>("own help"));
    Session session(registry);
    session.expect(kGreeting);
    session.type("help\r");
    session.expect("help\r\nown help" + prompt_line());
    session.finish();
    cli_registry_free(registry);
  });
}

// All cases share one session. Each is followed by Ctrl+L, which reads back the line and cursor,
// and by Ctrl+C, which resets the line. No case submits a non-empty line, so Up finds no history
// in any case.
TEST(CliShell, EditingKeys) {
  struct Case {
    const char* name;
    std::string keys;
    std::string output;
    std::string line;  // the editor's line and cursor afterwards
    size_t cursor;
  };
  // Columns in these cases follow column_of: "home and end" on "abc" gives 6 and 9. "Ctrl+c clears
  // the line" then presses Up, which prints nothing because the history is still empty.
  const Case kCases[] = {
      {"insert in the middle", "ac" + kLeft + "b", "ac\033[1D\033[4hb\033[4l", "abc", 2},
      {"backspace at the end", "abc\x7f", "abc\033[1D\033[0K", "ab", 2},
      {"backspace in the middle redraws the rest",
       "abcd" + kLeft + kLeft + "\x08",
       "abcd\033[1D\033[1D\033[1Dcd\033[0K\033[2D",
       "acd",
       1},
      {"backspace at column 0 rings the bell",
       "ab" + kHome + "\x7f",
       "ab" + column(6) + "\a",
       "ab",
       0},
      {"left at column 0 and right at the end are silent", kLeft + "a" + kRight, "a", "a", 1},
      {"home and end", "abc" + kHome + kEnd, "abc" + column(6) + column(9), "abc", 3},
      {"ctrl+left over a word that starts the line",
       "hello" + kCtrlLeft,
       "hello" + column(6),
       "hello",
       0},
      {"ctrl+left over runs",
       "foo bar" + kCtrlLeft + kCtrlLeft + kCtrlLeft,
       "foo bar" + column(10) + column(9) + column(6),
       "foo bar",
       0},
      {"ctrl+right over runs",
       "foo bar" + kHome + kCtrlRight + kCtrlRight,
       "foo bar" + column(6) + column(9) + column(10),
       "foo bar",
       4},
      {"ctrl+left over punctuation",
       "a+=b" + kCtrlLeft + kCtrlLeft,
       "a+=b" + column(9) + column(7),
       "a+=b",
       1},
      {"ctrl+w deletes the word before the cursor",
       "foo bar" + kCtrlW,
       "foo bar" + column(10) + "\033[0K" + column(10),
       "foo ",
       4},
      {"ctrl+w in the middle of a word",
       "foo bar" + kLeft + kLeft + kCtrlW,
       "foo bar\033[1D\033[1D" + column(10) + "ar\033[0K" + column(10),
       "foo ar",
       4},
      {"keys with modifiers insert nothing", "\x1bx" + std::string("\x1b[1;5A"), "", "", 0},
      {"ctrl+c clears the line and keeps it out of the history",
       "abc" + kCtrlC + kUp,
       "abc^C" + prompt_line(),
       "",
       0},
      {"a line of spaces only reprints the prompt", "   \r" + kUp, "   " + prompt_line(), "", 0},
  };
  qoro_test_run([&] {
    Recorder recorder;
    CliRegistry* registry = make_registry(&recorder);
    Session session(registry);
    session.expect(kGreeting);
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      session.type(c.keys);
      session.expect(c.output);
      session.type(kCtrlL);
      session.expect(redraw(c.line, c.cursor));
      session.type(kCtrlC);
      session.expect("^C" + prompt_line());
    }
    session.finish();
    cli_registry_free(registry);
  });
}

// The 2048th byte is still echoed; the 2049th only rings the bell.
TEST(CliShell, LineLengthIsBounded) {
  qoro_test_run([] {
    Recorder recorder;
    CliRegistry* registry = make_registry(&recorder);
    Session session(registry);
    session.expect(kGreeting);
    const std::string longest(2048, 'a');
    session.type(longest);
    session.expect(longest);
    session.type("b");
    session.expect("\a");
    session.type(kCtrlC);
    session.expect("^C" + prompt_line());
    session.finish();
    cli_registry_free(registry);
  });
}

TEST(CliShell, HistoryRecallsWithoutDuplicates) {
  qoro_test_run([] {
    Recorder recorder;
    CliRegistry* registry = make_registry(&recorder);
    Session session(registry);
    session.expect(kGreeting);
    session.type("uptime\r");
    session.expect("uptime\r\nuptime" + prompt_line());
    session.type(kUp);
    session.expect(shown("uptime"));
    session.type("\r");
    session.expect("\r\nuptime" + prompt_line());
    // One entry only: the second Up does nothing, Down comes back to the empty line.
    session.type(kUp + kUp + kDown);
    session.expect(shown("uptime") + shown(""));

    // Typing a command that is in the history moves it to the front instead of adding it.
    session.type("free\r");
    session.expect("free\r\nfree" + prompt_line());
    session.type("uptime\r");
    session.expect("uptime\r\nuptime" + prompt_line());
    session.type(kUp + kUp + kUp);
    session.expect(shown("uptime") + shown("free"));

    // Editing a recalled command edits a copy; the history entry stays as it was.
    session.type("x\r");
    session.expect("x\r\n\033[31mcould not find command `freex`, try `help`\033[0m" +
                   prompt_line());
    session.type(kUp + kUp + kUp + kUp);
    session.expect(shown("freex") + shown("uptime") + shown("free"));
    session.type(kCtrlC);
    session.expect("^C" + prompt_line());
    session.finish();
    cli_registry_free(registry);
  });
}

// Twelve submissions overflow the nine-command history, leaving c12 down to c4.
TEST(CliShell, HistoryKeepsTheNineMostRecentCommands) {
  qoro_test_run([] {
    Recorder recorder;
    CliRegistry* registry = make_registry(&recorder);
    Session session(registry);
    session.expect(kGreeting);
    for (int i = 1; i <= 12; i++) {
      const std::string command = "c" + std::to_string(i);
      session.type(command + "\r");
      session.expect(command + "\r\n\033[31mcould not find command `" + command +
                     "`, try `help`\033[0m" + prompt_line());
    }
    std::string recalled;
    for (int i = 12; i >= 4; i--) {
      recalled += shown("c" + std::to_string(i));
    }
    // The tenth Up finds nothing more; Ctrl+C shows that nothing else was printed.
    for (int i = 0; i < 10; i++) {
      session.type(kUp);
    }
    session.type(kCtrlC);
    session.expect(recalled + "^C" + prompt_line());
    session.finish();
    cli_registry_free(registry);
  });
}

// Default commands run on their own thread with the pipe as standard input and output; "inline"
// runs on the shell thread named "CliShell".
TEST(CliShell, CommandsRunOnTheirOwnThreadWithThePipeAsTerminal) {
  qoro_test_run([] {
    Recorder recorder;
    CliRegistry* registry = make_registry(&recorder);
    Session session(registry);
    session.expect(kGreeting);
    session.type("where\r");
    session.expect("where\r\nthread=where context" + prompt_line());
    session.type("inline\r");
    session.expect("inline\r\nthread=CliShell context" + prompt_line());
    // The bytes after Enter belong to the command, not to the line editor.
    session.type("read3\rabc");
    session.expect("read3\r\ngot:abc\r\n" + prompt_line());
    // Output of a command without the pipe as standard output does not reach the terminal.
    qoro_test_take_log();
    session.type("quiet\r");
    session.expect("quiet\r\n" + prompt_line());
    EXPECT_NE(qoro_test_take_log().find("not on the terminal"), std::string::npos);
    session.finish();
    cli_registry_free(registry);
  });
}

// While a command runs, the key is delivered to the command: the loop stops, and the prompt comes
// back only afterwards.
TEST(CliShell, CtrlCReachesARunningCommand) {
  qoro_test_run([] {
    Recorder recorder;
    CliRegistry* registry = make_registry(&recorder);
    Session session(registry);
    session.expect(kGreeting);
    session.type("loop\r");
    session.expect("loop\r\nlooping\r\n");
    session.type(kCtrlC);
    session.expect("stopped\r\n" + prompt_line());
    session.finish();
    cli_registry_free(registry);
  });
}

// Each case uses a fresh session and finish(false), because the session has already ended. In the
// last case, the bytes after "exit" are never echoed.
TEST(CliShell, CtrlDAndExitEndTheSession) {
  struct Case {
    std::string keys;
    std::string output;
  };
  const Case kCases[] = {
      {kCtrlD, "^D"},
      {"abc" + kCtrlD, "abc^D"},
      {"exit\r", "exit\r\n"},
      {"exit\rnot read\r", "exit\r\n"},
  };
  qoro_test_run([&] {
    Recorder recorder;
    CliRegistry* registry = make_registry(&recorder);
    for (const Case& c : kCases) {
      SCOPED_TRACE(visible(c.keys));
      Session session(registry);
      session.expect(kGreeting);
      session.type(c.keys);
      session.expect(c.output);
      session.finish(false);
    }
    cli_registry_free(registry);
  });
}

// In each part the pending input is consumed before the session ends, so only commands with an
// Enter run: two marks per part, making 4 in total.
TEST(CliShell, BrokenPipeEndsTheSessionAfterPendingInput) {
  qoro_test_run([] {
    const size_t heap_before = memmgr_get_free_heap();
    Recorder recorder;
    CliRegistry* registry = make_registry(&recorder);
    // The other side types and hangs up while the session runs: two complete commands run, the
    // third never got its Enter.
    Session running(registry, "sh", true);
    running.expect(kGreeting);
    running.type("mark\rmark\rmark");
    running.hang_up();
    running.finish(false);
    EXPECT_EQ(recorder.marks, 2);

    // The same before the session has even started.
    Session late(registry, "sh", true, false);
    late.type("mark\rmark\rmark");
    late.hang_up();
    late.start();
    late.finish(false);
    EXPECT_EQ(recorder.marks, 4);

    // Nothing typed: the session ends at once.
    Session early(registry, "sh", true, false);
    early.hang_up();
    early.start();
    early.finish(false);
    cli_registry_free(registry);
    EXPECT_EQ(memmgr_get_free_heap(), heap_before);
  });
}

// A notification goes above the line: each of its lines gets the prompt label in colour, then the
// prompt and the line are redrawn. Column 7 is the cursor at index 1 after "sh>: ".
TEST(CliShell, NotificationsPrintAboveTheLineAndRedrawIt) {
  qoro_test_run([] {
    Recorder recorder;
    CliRegistry* registry = make_registry(&recorder);
    Session session(registry);
    session.expect(kGreeting);
    session.type("ab" + kLeft);
    session.expect("ab\033[1D");
    cli_shell_notification_print(session.shell(), "one\r\ntwo");
    session.expect(
        "\033[1G\033[96m[sh]\033[0m one\033[0m\033[0K\r\n"
        "\033[96m[sh]\033[0m two\033[0m\033[0K\r\n"
        "\033[1G" +
        kPrompt + "ab\033[0K" + column(7));
    // An open completions list is drawn again below the line.
    session.type(kCtrlC + "fr" + kTab);
    const std::string list = "\n\r\033[7m" + pad30("free") + "\033[0m" + pad30("free_blocks") +
                             "\033[0J" + up(1) + column(8);
    session.expect("^C" + prompt_line() + "fr" + list);
    cli_shell_notification_print(session.shell(), "done\r\n");
    session.expect("\033[1G\033[96m[sh]\033[0m done\033[0m\033[0K\r\n\033[1G" + kPrompt +
                   "fr\033[0K" + column(8) + list);
    session.type(kCtrlC);
    session.expect(column(8) + "\033[0J" + column(8) + "^C" + prompt_line());
    session.finish();
    // Once the session has ended a notification is not printed and does not wait.
    Session ended(registry, nullptr);
    ended.expect("Welcome\r\n\r\n>: ");
    cli_shell_notification_print(ended.shell(), "before");
    ended.expect("\033[1G\033[96m[notification]\033[0m before\033[0m\033[0K\r\n\033[1G>: \033[0K" +
                 column(4));
    ended.type(kCtrlD);
    ended.expect("^D");
    cli_shell_join(ended.shell());
    cli_shell_notification_print(ended.shell(), "after");
    ended.finish(false);
    cli_registry_free(registry);
  });
}

// column(8) returns the cursor to just after "fr", the place it held before the list was drawn
// below it.
TEST(CliShell, CompletionsListSelectAndInsert) {
  qoro_test_run([] {
    Recorder recorder;
    CliRegistry* registry = make_registry(&recorder);
    Session session(registry);
    session.expect(kGreeting);
    // "fr": two names in one row; Tab moves to the second, Enter inserts it and closes.
    session.type("fr" + kTab);
    session.expect("fr\n\r\033[7m" + pad30("free") + "\033[0m" + pad30("free_blocks") + "\033[0J" +
                   up(1) + column(8));
    session.type(kTab);
    session.expect("\n\r" + column(1) + pad30("free") + "\033[1G" + column(31) + "\033[7m" +
                   pad30("free_blocks") + "\033[0m" + up(1) + column(8));
    session.type("\r");
    session.expect(column(6) + "free_blocks\033[0K" + column(17) + "\033[0J" + column(17));
    session.type("\r");
    session.expect("\r\nfree_blocks" + prompt_line());

    // A single match is inserted at once.
    session.type("upt" + kTab);
    session.expect("upt" + column(6) + "uptime\033[0K");
    session.type("\r");
    session.expect("\r\nuptime" + prompt_line());

    // Nothing completes after the command word; a letter closes the list and is inserted.
    session.type("echo " + kTab);
    session.expect("echo \n\r\033[31mno completions\033[0m\033[0J" + up(1) + column(11));
    session.type("x");
    session.expect(column(11) + "\033[0J" + column(11) + "x");
    session.type(kCtrlC);
    session.expect("^C" + prompt_line());
    session.finish();
    cli_registry_free(registry);
  });
}

// Each selection change redraws only the old and new cells, in inverse video, moving up and down
// between rows. The cursor then returns to column 8 on the line.
TEST(CliShell, CompletionsSelectionWrapsAndEscCloses) {
  qoro_test_run([] {
    Recorder recorder;
    CliRegistry* registry = make_registry(&recorder);
    Session session(registry);
    session.expect(kGreeting);
    const std::string close = column(8) + "\033[0J" + column(8);

    // Right on the last name wraps to the first; a lone ESC closes the list once the line is
    // quiet.
    session.type("fr" + kTab);
    session.expect("fr\n\r\033[7m" + pad30("free") + "\033[0m" + pad30("free_blocks") + "\033[0J" +
                   up(1) + column(8));
    session.type(kRight + kRight);
    session.expect("\n\r" + column(1) + pad30("free") + "\033[1G" + column(31) + "\033[7m" +
                   pad30("free_blocks") + "\033[0m" + up(1) + column(8) + "\n\r" + column(31) +
                   pad30("free_blocks") + "\033[1G" + column(1) + "\033[7m" + pad30("free") +
                   "\033[0m" + up(1) + column(8));
    session.type("\x1b");
    session.expect(close);
    session.type(kCtrlC);
    session.expect("^C" + prompt_line());

    // Five names in two rows; Up from the top row goes to the bottom of the previous column.
    session.type("ta" + kTab);
    session.expect("ta\n\r\033[7m" + pad30("ta1") + "\033[0m" + pad30("ta2") + pad30("ta3") +
                   "\r\n" + pad30("ta4") + pad30("ta5") + "\033[0J" + up(2) + column(8));
    session.type(kUp);
    session.expect("\n\r" + column(1) + pad30("ta1") + "\033[1G" + column(61) + "\033[7m" +
                   pad30("ta3") + "\033[0m" + up(1) + column(8));
    session.type(kUp);
    session.expect("\n\r" + column(61) + pad30("ta3") + "\033[1G" + down(1) + column(31) +
                   "\033[7m" + pad30("ta5") + "\033[0m" + up(2) + column(8));
    session.type(kLeft);
    session.expect("\n\r" + down(1) + column(31) + pad30("ta5") + up(1) + "\033[1G" + down(1) +
                   column(1) + "\033[7m" + pad30("ta4") + "\033[0m" + up(2) + column(8));
    session.type("\r");
    session.expect(column(6) + "ta4\033[0K" + column(9) + "\033[0J" + column(9));
    session.type("\r");
    session.expect("\r\nta4" + prompt_line());
    session.finish();
    cli_registry_free(registry);
  });
}

using CliShellDeathTest = testing::Test;

// The four misuses are a null registry, a null pipe side, setting the prompt after start, and
// running a command on a shell that was never started.
TEST(CliShellDeathTest, MisuseCrashes) {
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      PipeSideBundle pipe = pipe_alloc(16, 1);
                      cli_shell_alloc(motd, nullptr, pipe.bobs_side, nullptr, nullptr);
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      CliRegistry* registry = cli_registry_alloc();
                      cli_shell_alloc(motd, nullptr, nullptr, registry, nullptr);
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      PipeSideBundle pipe = pipe_alloc(16, 1);
                      CliRegistry* registry = cli_registry_alloc();
                      CliShell* shell =
                          cli_shell_alloc(motd, nullptr, pipe.bobs_side, registry, nullptr);
                      cli_shell_start(shell);
                      cli_shell_set_prompt(shell, "late");
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      PipeSideBundle pipe = pipe_alloc(16, 1);
                      CliRegistry* registry = cli_registry_alloc();
                      CliShell* shell =
                          cli_shell_alloc(motd, nullptr, pipe.bobs_side, registry, nullptr);
                      cli_shell_execute_command(shell, "help");
                    }),
                    "qoro_check failed");
}

}  // namespace
