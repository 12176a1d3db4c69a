// Files a line names as its input (keys, certificates), read while the line is parsed: a FIFO is
// read as a file is, however long its writer takes, and Ctrl-C ends that wait; the shell's own
// standard input is never read as one, under any of its names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/process.hpp"
#include "support/shell_texts.hpp"
#include "support/temp_dir.hpp"
#include "support/vkey_process.hpp"

namespace varkel::test {
namespace {

using namespace std::chrono_literals;

const std::string OK = "{'SW': '9000'}\n\n";
const std::string MANAGEMENT_KEY = "010203040506070801020304050607080102030405060708";
const std::string INTERRUPTED = "{'SW': '80900000', 'INFO': 'The operation was interrupted (Ctrl-C).'}\n\n";

std::string refused(const std::string& path, const std::string& reason) {
  return "Usage: varkel piv import-key [OPTIONS] SLOT PRIVATE-KEY\nTry 'varkel piv import-key -h' for help.\n\n"
         "Error: Invalid value for \"private_key\": '" +
         path + "': " + reason + "\n\n";
}

// Whether the process holds the file open (a descriptor of it under /proc).
bool holds_open(int pid, const std::string& path) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

TEST(InputFiles, AFifoIsReadAsAFileAndCtrlCEndsTheWaitForItsWriter) {
  if (!HAVE_VKEY) GTEST_SKIP() << "varkel-vkey is not built";
  VkeyProcess vkey({"full"});
  TempDir dir("input");
  const std::string plain = dir.file("plain.pem");
  const std::string fifo = dir.file("fifo.pem");
  ASSERT_EQ(run_shell_line("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + plain).status, 0);
  std::stringstream key;
  key << std::ifstream(plain).rdbuf();
  const std::string text = key.str();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ShellProcess shell(vkey.env());
  shell.read_answer();
  const std::string import = "piv import-key 9c -p 123456 -k " + MANAGEMENT_KEY + " ";
  ASSERT_EQ(shell.run(import + plain), OK);

  // A writer that holds the FIFO open and stays silent: the line waits, until Ctrl-C. The same
  // for a key file and for a picture to scan.
  const int writer = ::open(fifo.c_str(), O_RDWR);  // a writer, without waiting for a reader
  ASSERT_GE(writer, 0);
  for (const std::string& line : {import + fifo, "otp qr_scan -i " + fifo}) {
    SCOPED_TRACE(line);
    shell.write_raw(line + "\n");
    EXPECT_FALSE(shell.try_read_answer(1s)) << "the line did not wait for the writer";
    ASSERT_EQ(::kill(shell.pid(), SIGINT), 0);
    EXPECT_EQ(shell.read_answer(3s), INTERRUPTED);
    EXPECT_EQ(shell.run("-v"), VERSION);
  }

  // Once the line has the FIFO open, the writer writes and closes: its bytes are the file's.
  shell.write_raw(import + fifo + "\n");
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!holds_open(shell.pid(), fifo) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(writer);
  EXPECT_EQ(shell.read_answer(), OK);
}

// A front-end writes its lines ahead: a line that names the shell's own input as its file (a key
// file, a picture to scan) is refused at once, and the lines after it are still lines.
TEST(InputFiles, TheShellsOwnInputIsNeverReadAsAFile) {
  ShellProcess shell(std::map<std::string, std::string>{{"VARKEL_VKEY", ""}});
  shell.read_answer();
  const std::string reason = "The standard input of the shell cannot be read as a file";
  const std::string names[] = {"/dev/stdin", "/proc/self/fd/0", "/dev/fd/0"};
  for (const std::string& name : names)
    shell.write_raw("piv import-key 9c " + name + "\n-v\notp qr_scan -i " + name + "\n-v\n");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shell.read_answer(5s), refused(name, reason));
    EXPECT_EQ(shell.read_answer(5s), VERSION);
    EXPECT_EQ(shell.read_answer(5s),
              "{'SW': '80900000', 'INFO': 'The picture " + name + " cannot be read: " + reason + ".', 'DATA': ''}\n\n");
    EXPECT_EQ(shell.read_answer(5s), VERSION);
  }
}

}  // namespace
}  // namespace varkel::test
