// varkel as a person meets it at a terminal (a pseudo-terminal: line editing, history, tab
// completion) and as a front-end drives it through pipes (every byte as before, no line editor
// loaded, the bound on a line's length).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"
#include "support/shell_texts.hpp"
#include "support/temp_dir.hpp"
#include "support/vkey_process.hpp"

extern char** environ;

namespace varkel::test {
namespace {

using namespace std::chrono_literals;

// The text as a terminal shows it: every line end written as CR LF.
std::string on_terminal(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// varkel on a pseudo-terminal, with the environment given (an empty value unsets a name).
class TerminalShell {
 public:
  explicit TerminalShell(const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        all.erase(name);
      } else {
        all[name] = value;
      }
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : all) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VARKEL_PROGRAM), nullptr};
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 250;  // wide enough that no line typed here wraps
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      ::execve(VARKEL_PROGRAM, argv, envp.data());
      ::_exit(127);
    }
  }
  ~TerminalShell() {
    ::close(master_);
    stop(pid_);
  }
  TerminalShell(const TerminalShell&) = delete;
  TerminalShell& operator=(const TerminalShell&) = delete;

  int pid() const { return pid_; }

  // Types at the prompt: once the editor has the terminal (keys typed ahead, while the terminal
  // still takes whole lines, would be echoed and taken as a line by the terminal itself).
  void type(const std::string& keys) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    termios mode{};
    while (::tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ICANON) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(mode.c_lflag & ICANON, 0u) << "the editor never took the terminal";
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // What the terminal showed up to and including `text` (a failure when it did not come).
  std::string read_until(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto at = seen_.find(text);
      if (at != std::string::npos) {
        std::string shown = seen_.substr(0, at + text.size());
        seen_.erase(0, at + text.size());
        return shown;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{master_, POLLIN, 0};
      char buf[4096];
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    ADD_FAILURE() << "the terminal did not show " << testing::PrintToString(text) << "; it showed "
                  << testing::PrintToString(seen_);
    return std::exchange(seen_, {});
  }

  // Types the keys and Enter, and returns the line's answer: what the terminal showed after the
  // line (from its line end on) up to the next prompt.
  std::string enter(const std::string& keys) {
    type(keys + "\r");
    std::string shown = read_until("\n>>>");
    const auto line_end = shown.find("\r\n");
    return shown.substr(line_end + 2, shown.size() - line_end - 2 - 3);
  }

 private:
  int pid_ = -1;
  int master_ = -1;
  std::string seen_;
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool maps_library(int pid, const std::string& name) {
  return contents("/proc/" + std::to_string(pid) + "/maps").find(name) != std::string::npos;
}

const std::string UP = "\x1b[A";
const std::string LEFT = "\x1b[D";
const std::string BACKSPACE = "\x7f";
const std::string CTRL_C = "\x03";
const std::string CTRL_U = "\x15";
const std::string TAB = "\t";

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HAVE_VKEY) GTEST_SKIP() << "varkel-vkey is not built";
    vkey_ = std::make_unique<VkeyProcess>(std::vector<std::string>{"full"});
    home_ = std::make_unique<TempDir>("terminal");
    shell_ = std::make_unique<TerminalShell>(env());
    // The first thing shown is still the root help, ending in an empty line and the prompt.
    const std::string first = shell_->read_until("\n>>>");
    EXPECT_TRUE(first.starts_with("Usage: varkel [OPTIONS] COMMAND [ARGS]...\r\n")) << first;
    EXPECT_TRUE(first.ends_with("  monitor  Start or end monitor thread.\r\n\r\n>>>")) << first;
  }
  std::string history_file() const { return home_->file("state") + "/varkel/history"; }
  // The virtual key, a scratch home and state directory, no editrc of the user's.
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> env = vkey_->env();
    env["HOME"] = home_->path();
    env["XDG_STATE_HOME"] = home_->file("state");
    env["TERM"] = "xterm";
    env["EDITRC"] = "";
    return env;
  }

  std::unique_ptr<VkeyProcess> vkey_;
  std::unique_ptr<TempDir> home_;
  std::unique_ptr<TerminalShell> shell_;
};

TEST_F(Terminal, EditingHistoryAndLinesWithSecrets) {
  EXPECT_TRUE(maps_library(shell_->pid(), "libedit"));
  // A word typed wrong, mended in the middle: three to the left, one rubbed out, one typed.
  EXPECT_EQ(shell_->enter("--verzion" + LEFT + LEFT + LEFT + BACKSPACE + "s"), on_terminal(VERSION));
  // A line with a PIN runs as typed, but is not remembered: Up brings back the line before it.
  EXPECT_EQ(shell_->enter("fido set-pin -p 123456"), on_terminal("{'SW': '9000'}\n\n"));
  shell_->type(UP);
  shell_->read_until(">>>--version");
  EXPECT_EQ(shell_->enter(""), on_terminal(VERSION));
  // Ctrl-C drops what was typed and shows the prompt again; nothing runs.
  shell_->type("fido inf");
  shell_->read_until("fido inf");
  shell_->type(CTRL_C);
  shell_->read_until("^C\r\n>>>");
  EXPECT_EQ(shell_->enter("-v"), on_terminal(VERSION));
  EXPECT_EQ(shell_->enter("piv change-pin --pin=123456 -n 654321"), on_terminal("{'SW': '9000'}\n\n"));

  EXPECT_EQ(contents(history_file()), "--version\n-v\n");
  EXPECT_EQ(mode_of(home_->file("state") + "/varkel"), 0700u);
  EXPECT_EQ(mode_of(history_file()), 0600u);

  // The next session recalls the lines of the last one.
  shell_->type("exit\r");
  shell_->read_until("exit\r\n");
  TerminalShell next(env());
  next.read_until("\n>>>");
  next.type(UP + UP + UP);
  next.read_until(">>>exit");
  next.read_until(">>>-v");
  next.read_until(">>>--version");
  EXPECT_EQ(next.enter(""), on_terminal(VERSION));
}

// A line the parser refuses is not remembered: the option mistyped may be a secret's, and the
// word after it the secret. Grouped short flags count as the parser reads them ("-hp": help,
// then the PIN).
TEST_F(Terminal, LinesThatDoNotParseAreNotRemembered) {
  EXPECT_TRUE(shell_->enter("fido set-pin -hp 123456").starts_with("Usage: varkel fido set-pin [OPTIONS]\r\n\r\n"));
  for (const char* line : {"fido set-pin -P 123456", "fido set-pin --pi 123456",
                           "otp put -s 1 --kye JBSWY3DPEHPK3PXP -t TOTP -n me", "fido infoo"}) {
    EXPECT_NE(shell_->enter(line).find("\r\n\r\nError: "), std::string::npos) << line;
  }
  EXPECT_EQ(shell_->enter("-v"), on_terminal(VERSION));
  EXPECT_EQ(contents(history_file()), "-v\n");
}

TEST_F(Terminal, TabCompletesGroupsCommandsAndOptions) {
  shell_->type("fi" + TAB);
  shell_->read_until("do ");
  shell_->type("set-p" + TAB);
  shell_->read_until("in ");
  shell_->type("--p" + TAB);
  shell_->read_until("in ");
  EXPECT_EQ(shell_->enter("123456"), on_terminal("{'SW': '9000'}\n\n"));
  EXPECT_EQ(shell_->enter("fido get_pin_retries"), on_terminal("{'SW': '9000', 'INFO': (8, False)}\n\n"));
  // Several candidates: the terminal lists them under the line and shows the line again.
  shell_->type("monitor st" + TAB);
  shell_->read_until("\r\nstart  stop\r\n");
  shell_->read_until(">>>monitor st");
  shell_->type(CTRL_U);  // the whole line rubbed out
  EXPECT_EQ(shell_->enter("-v"), on_terminal(VERSION));
}

// At a terminal the shell reads its lines from it: neither the terminal (under its own name or
// as standard input) is read as a line's file, and the next line is typed as usual.
TEST_F(Terminal, TheTerminalIsNeverReadAsAFile) {
  const auto refused = [](const std::string& path, const std::string& reason) {
    return on_terminal(
        "Usage: varkel piv import-key [OPTIONS] SLOT PRIVATE-KEY\nTry 'varkel piv import-key -h' for "
        "help.\n\nError: Invalid value for \"private_key\": '" +
        path + "': " + reason + "\n\n");
  };
  EXPECT_EQ(shell_->enter("piv import-key 9c /dev/tty"), refused("/dev/tty", "A terminal cannot be read as a file"));
  EXPECT_EQ(shell_->enter("piv import-key 9c /dev/stdin"),
            refused("/dev/stdin", "The standard input of the shell cannot be read as a file"));
  EXPECT_EQ(shell_->enter("-v"), on_terminal(VERSION));
}

TEST(TerminalPipe, EveryByteAsAFrontEndSeesIt) {
  TempDir home("terminal");
  ShellProcess shell({{"HOME", home.path()}, {"XDG_STATE_HOME", home.file("state")}, {"VARKEL_VKEY", ""}});
  shell.write_raw(
      "-v\r\n"
      "fido nothing\n"
      "fido set-pin -p 'unclosed\n"
      "\n"
      "exit\n"
      "-v\n");
  shell.close_input();
  const std::string help = ROOT_HELP + "\n";
  EXPECT_EQ(shell.read_rest(), help + ">>>" + VERSION + ">>>" +
                                   "Usage: varkel fido [OPTIONS] COMMAND [ARGS]...\n"
                                   "Try 'varkel fido -h' for help.\n\n"
                                   "Error: No such command 'nothing'.\n\n" +
                                   ">>>" + "Error: No closing quotation\n\n" + ">>>" + help + ">>>");
  EXPECT_EQ(shell.wait_exit(), 0);
  // Nothing of the terminal's: no history, no line editor.
  EXPECT_NE(::access(home.file("state").c_str(), F_OK), 0);
}

TEST(TerminalPipe, NoLineEditorIsLoaded) {
  ShellProcess shell;
  shell.read_answer();
  EXPECT_EQ(shell.run("-v"), VERSION);
  EXPECT_FALSE(maps_library(shell.pid(), "libedit"));
}

TEST(TerminalPipe, ALineAboveTheBoundIsRefusedAndTheNextOneRuns) {
  ShellProcess shell;
  shell.read_answer();
  const std::size_t bound = std::size_t{16} << 20;  // the shell's bound, 16 MiB
  shell.write_raw(std::string(bound + 1, 'x') + "\n");
  EXPECT_EQ(shell.read_answer(), "{'SW': '80900000', 'INFO': 'The line is too long.'}\n\n");
  EXPECT_EQ(shell.run("-v"), VERSION);
  // Without a line end before the end of input it is refused all the same.
  shell.write_raw(std::string(bound + 100, 'y'));
  shell.close_input();
  EXPECT_EQ(shell.read_rest(), "{'SW': '80900000', 'INFO': 'The line is too long.'}\n\n>>>");
  EXPECT_EQ(shell.wait_exit(), 0);
}

}  // namespace
}  // namespace varkel::test
