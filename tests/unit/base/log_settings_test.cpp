#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "base/settings.hpp"
#include "support/temp_dir.hpp"

namespace varkel {
namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// "YYYY-mm-dd HH:MM:SS.mmm" followed by 7 blanks.
bool is_time_column(std::string_view s) {
  const std::string_view shape = "dddd-dd-dd dd:dd:dd.ddd       ";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Splits log text into (time column, title, message) entries; fails the test on a malformed entry.
struct Entry {
  std::string time, title, msg;
};
std::vector<Entry> parse_log(const std::string& text) {
  std::vector<Entry> entries;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t title_end = text.find('\n', pos);
    const std::size_t msg_end = title_end == std::string::npos ? title_end : text.find('\n', title_end + 1);
    if (title_end == std::string::npos || msg_end == std::string::npos || title_end < pos + 30 ||
        msg_end + 1 >= text.size() || text[msg_end + 1] != '\n') {
      ADD_FAILURE() << "malformed entry at " << pos;
      break;
    }
    entries.push_back({text.substr(pos, 30), text.substr(pos + 30, title_end - pos - 30),
                       text.substr(title_end + 1, msg_end - title_end - 1)});
    pos = msg_end + 2;
  }
  return entries;
}

// What an attacker can plant at a path in a shared directory.
enum class Planted { Symlink, HardLink, Directory, Fifo, ForeignFile };

// Plants an object at path; for a link the target holds `content`. Returns
// false (test skipped) when the object cannot be made as this user.
bool plant(Planted kind, const std::string& path, const std::string& target, const std::string& content) {
  switch (kind) {
    case Planted::Symlink:
      write_file(target, content);
      return ::symlink(target.c_str(), path.c_str()) == 0;
    case Planted::HardLink:  // a second name for a file of ours that lives on elsewhere
      write_file(target, content);
      return ::link(target.c_str(), path.c_str()) == 0;
    case Planted::Directory:
      return ::mkdir(path.c_str(), 0777) == 0;
    case Planted::Fifo:
      return ::mkfifo(path.c_str(), 0666) == 0;
    case Planted::ForeignFile:
      if (::geteuid() != 0) return false;
      write_file(path, content);
      return ::chown(path.c_str(), 65534, 65534) == 0;
  }
  return false;
}

std::string fmt_title(int i) { return (i < 10 ? "T0" : "T") + std::to_string(i); }

const Planted ALL_PLANTED[] = {Planted::Symlink, Planted::HardLink, Planted::Directory, Planted::Fifo,
                               Planted::ForeignFile};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.file("VQ_Log.txt");
    VQ_Logger::setPath(log_);
    VQ_Logger::setDebug(true);
  }
  void TearDown() override {
    VQ_Logger::setDebug(false);
    VQ_Logger::setPath(LOG_PATH);
    VQ_Logger::setMaxBytes(LOG_MAX_BYTES);
  }

  test::TempDir dir_;
  std::string log_;
};

// One entry's size: the 30-column time, the title, the message and three line ends.
std::size_t entry_size(const std::string& title, const std::string& msg) { return 30 + title.size() + msg.size() + 3; }

TEST_F(LoggerTest, EntryFormatAndAppend) {
  EXPECT_EQ(VQ_Logger::path(), log_);
  VQ_Logger::d("VQ_CCID ATR", "3B 8C 80 01");
  VQ_Logger::d("second", "");
  const std::string text = read_all(log_);
  const std::vector<Entry> entries = parse_log(text);
  ASSERT_EQ(entries.size(), 2u) << text;
  EXPECT_TRUE(is_time_column(entries[0].time)) << text;
  EXPECT_EQ(entries[0].title, "VQ_CCID ATR");
  EXPECT_EQ(entries[0].msg, "3B 8C 80 01");
  EXPECT_TRUE(is_time_column(entries[1].time)) << text;
  EXPECT_EQ(entries[1].title, "second");
  EXPECT_EQ(entries[1].msg, "");

  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);  // created private
}

TEST_F(LoggerTest, OffWritesNothing) {
  VQ_Logger::setDebug(false);
  EXPECT_FALSE(VQ_Logger::isDebug());
  VQ_Logger::d("title", "msg");
  EXPECT_NE(::access(log_.c_str(), F_OK), 0);
}

TEST_F(LoggerTest, EntriesOfTwoThreadsDoNotInterleave) {
  const int per_thread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < per_thread; ++i) VQ_Logger::d("T" + std::to_string(t), body);
    });
  }
  for (auto& th : threads) th.join();

  const std::string text = read_all(log_);
  const std::vector<Entry> entries = parse_log(text);
  ASSERT_EQ(entries.size(), 4u * per_thread);
  for (const Entry& e : entries) {
    ASSERT_EQ(e.title.size(), 2u);
    ASSERT_TRUE(e.title[0] == 'T' && e.title[1] >= '0' && e.title[1] <= '3') << e.title;
    ASSERT_TRUE(is_time_column(e.time));
    ASSERT_EQ(e.msg, std::string(3000, static_cast<char>('a' + (e.title[1] - '0'))));
  }
}

TEST_F(LoggerTest, PlantedObjectsAtTheLogPathAreNotUsed) {
  for (Planted kind : ALL_PLANTED) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::string target = dir_.file("target");
    ::unlink(target.c_str());
    if (!plant(kind, log_, target, "keep")) continue;
    struct stat before {};
    ASSERT_EQ(::lstat(log_.c_str(), &before), 0);

    VQ_Logger::d("title", "must not appear");  // returns at once, even for a FIFO

    struct stat after {};
    ASSERT_EQ(::lstat(log_.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    if (kind == Planted::Symlink || kind == Planted::HardLink) {
      EXPECT_EQ(read_all(target), "keep");
    }
    if (kind == Planted::ForeignFile) {
      EXPECT_EQ(read_all(log_), "keep");
    }
    std::error_code ec;
    std::filesystem::remove_all(log_, ec);
  }
}

// Entries that would take the log past its limit move it to "<log>.1" once, replacing an older
// one, and start a new file; no entry is split or lost on the way.
TEST_F(LoggerTest, FullLogMovesToItsOldNameAndStartsAnew) {
  const std::string msg(70, 'm');
  const std::size_t one = entry_size("T00", msg);
  VQ_Logger::setMaxBytes(5 * one + one / 2);  // room for five entries
  const std::string old = log_ + OLD_LOG_SUFFIX;
  auto titles = [](const std::string& text) {
    std::string out;
    for (const Entry& e : parse_log(text)) out += e.title + " ";
    return out;
  };
  for (int i = 0; i < 5; ++i) VQ_Logger::d(fmt_title(i), msg);
  EXPECT_NE(::access(old.c_str(), F_OK), 0);  // five fit: not moved yet
  VQ_Logger::d(fmt_title(5), msg);
  EXPECT_EQ(titles(read_all(old)), "T00 T01 T02 T03 T04 ");
  EXPECT_EQ(titles(read_all(log_)), "T05 ");

  for (int i = 6; i < 11; ++i) VQ_Logger::d(fmt_title(i), msg);
  EXPECT_EQ(titles(read_all(old)), "T05 T06 T07 T08 T09 ");  // the older file is replaced
  EXPECT_EQ(titles(read_all(log_)), "T10 ");
  struct stat st {};
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An entry larger than the limit still reaches a log of its own.
  VQ_Logger::setMaxBytes(10);
  VQ_Logger::d("big", msg);
  EXPECT_EQ(titles(read_all(old)), "T10 ");
  EXPECT_EQ(titles(read_all(log_)), "big ");
}

// What is planted at the old log's name is never replaced: the log then stays as it is and the
// entry is dropped, so the log still does not grow past its limit.
TEST_F(LoggerTest, PlantedObjectsAtTheOldLogNameAreNotReplaced) {
  const std::string old = log_ + OLD_LOG_SUFFIX;
  for (Planted kind : ALL_PLANTED) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::string target = dir_.file("target");
    ::unlink(target.c_str());
    ::unlink(log_.c_str());
    VQ_Logger::setMaxBytes(LOG_MAX_BYTES);
    VQ_Logger::d("first", "kept");
    const std::string before = read_all(log_);
    if (!plant(kind, old, target, "keep")) continue;
    struct stat planted {};
    ASSERT_EQ(::lstat(old.c_str(), &planted), 0);

    VQ_Logger::setMaxBytes(before.size() + 10);
    VQ_Logger::d("second", "would pass the limit");

    EXPECT_EQ(read_all(log_), before);
    struct stat after {};
    ASSERT_EQ(::lstat(old.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, planted.st_ino);
    EXPECT_EQ(after.st_mode, planted.st_mode);
    if (kind == Planted::Symlink || kind == Planted::HardLink) {
      EXPECT_EQ(read_all(target), "keep");
    }
    std::error_code ec;
    std::filesystem::remove_all(old, ec);
  }
}

TEST_F(LoggerTest, UnwritableLocationIsIgnored) {
  VQ_Logger::setPath(dir_.file("missing/dir/VQ_Log.txt"));
  VQ_Logger::d("title", "msg");  // no exception, nothing created
  EXPECT_NE(::access(dir_.file("missing").c_str(), F_OK), 0);
}

class SettingsTest : public ::testing::Test {
 protected:
  void TearDown() override { VQ_Logger::setDebug(false); }
  test::TempDir dir_;
};

TEST_F(SettingsTest, DebugValue) {
  const struct {
    std::string content;
    bool debug;
  } cases[] = {
      {"[system]\ndebug=true\n", true},
      {"[system]\ndebug=True\n", true},
      {"[system]\ndebug = TRUE\n", true},
      {"\xEF\xBB\xBF[system]\r\ndebug=TrUe\r\n", true},  // BOM and CRLF
      {"; comment\n[other]\nx=1\n[system]\nlevel=3\ndebug=true\n", true},
      {"[system]\ndebug=1\n", false},
      {"[system]\ndebug=false\n", false},
      {"[system]\ndebug=truex\n", false},
      {"[system]\ndebug=\n", false},
      {"[system]\nverbose=true\n", false},
      {"[other]\ndebug=true\n", false},
      {"debug=true\n", false},
      {"[System]\ndebug=true\n", false},
      {"[system]\ndebug=true\ndebug=false\n", false},           // the last value counts
      {"[system]\nthis line is not ini\ndebug=true\n", false},  // malformed file: off
      {std::string("[system]\ndebug=true\n\0\ndebug=false\n", 34), false},  // not a text file: off
      {"[system]\nx=" + std::string(197, 'a') + "debug=true\n", false},  // a line's tail is no line
      {"[system]\n;" + std::string(198, 'c') + "\r\ndebug=true\r\n", true},  // long lines that fit count
      {"", false},
  };
  const std::string path = dir_.file("Config.ini");
  for (const auto& c : cases) {
    write_file(path, c.content);
    EXPECT_EQ(read_debug_setting(path), c.debug) << c.content;
  }
}

TEST_F(SettingsTest, ApplySwitchesTheLog) {
  const std::string path = dir_.file("Config.ini");
  write_file(path, "[system]\ndebug=TRUE\n");
  apply_settings(path);
  EXPECT_TRUE(VQ_Logger::isDebug());
  apply_settings(dir_.file("absent.ini"));  // a missing file is silent and means off
  EXPECT_FALSE(VQ_Logger::isDebug());
}

TEST_F(SettingsTest, PlantedObjectsAtTheSettingsPathAreNotUsed) {
  const std::string path = dir_.file("Config.ini");
  for (Planted kind : ALL_PLANTED) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::string target = dir_.file("target.ini");
    ::unlink(target.c_str());
    if (!plant(kind, path, target, "[system]\ndebug=true\n")) continue;
    EXPECT_FALSE(read_debug_setting(path));  // returns at once, even for a FIFO
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

}  // namespace
}  // namespace varkel
