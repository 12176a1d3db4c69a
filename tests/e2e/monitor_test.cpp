#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "support/vkey_shell.hpp"

namespace varkel::test {
namespace {

using namespace std::chrono_literals;

const std::string NONE = "{'SW': '80900001', 'INFO': 'No DaZaz found on external reader.'}";
const std::string ONE = "{'SW': '80900002', 'INFO': ''}";
const std::string MANY = "{'SW': '80900003', 'INFO': 'Multiple VqKeys on external readers detected.'}";

// A shell against a virtual key, reading the monitor's event lines in order, whether they came
// inside the answer of a "monitor" line or on their own between lines.
class MonitorFixture : public VkeyShellTest {
 protected:
  // Runs a line; event lines inside its answer are queued, the rest is returned.
  std::string run(const std::string& line) {
    std::string answer = shell_->run(line);
    std::string rest;
    size_t start = 0;
    while (start < answer.size()) {
      size_t nl = answer.find('\n', start);
      std::string l = answer.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (l == NONE || l == ONE || l == MANY) {
        events_.push_back(l);
      } else {
        rest += l + "\n";
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return rest;
  }

  // The next event, or "" when none comes within the timeout.
  // The answer to a line during which the monitor saw a change: the line's one record (which
  // must not hold `not_in_record`) and its empty line, then the monitor's event. The event may
  // be written in the moment between the line's lock being released and the next prompt, or
  // after the prompt: it is returned either way.
  std::string line_record_then_event(const std::string& answer, const std::string& not_in_record) {
    if (answer.rfind("{'SW': ", 0) != 0) {
      ADD_FAILURE() << "no record first: " << answer;
      return "";
    }
    const auto end = answer.find("\n\n");
    if (end == std::string::npos) {
      ADD_FAILURE() << "no empty line after the record: " << answer;
      return "";
    }
    EXPECT_EQ(answer.substr(0, end).find(not_in_record), std::string::npos) << answer;
    std::string event = answer.substr(end + 2);
    if (event.empty()) return next_event();
    EXPECT_EQ(event.back(), '\n') << answer;
    event.pop_back();
    return event;
  }

  std::string next_event(std::chrono::milliseconds timeout = 10s) {
    while (events_.empty()) {
      auto line = shell_->read_line(timeout);
      if (!line) return "";
      if (!line->empty()) events_.push_back(*line);
    }
    std::string e = events_.front();
    events_.pop_front();
    return e;
  }

  std::deque<std::string> events_;
};

TEST_F(MonitorFixture, NoKeyThenPlugThenUnplug) {
  start({});
  EXPECT_EQ(run("monitor start"), "");  // nothing of its own
  EXPECT_EQ(next_event(1500ms), "");    // no key: nothing printed
  vkey_->control("plug full");
  EXPECT_EQ(next_event(), ONE);
  vkey_->control("unplug");
  EXPECT_EQ(next_event(), NONE);
  EXPECT_EQ(next_event(1200ms), "");
}

TEST_F(MonitorFixture, KeyAttachedAtStartIsAnnouncedAgainByASecondStart) {
  start({"full"});
  run("monitor start");
  EXPECT_EQ(next_event(), ONE);
  run("monitor start");
  EXPECT_EQ(next_event(), ONE);
  EXPECT_EQ(next_event(1500ms), "");  // the old thread has stopped: announced once
}

TEST_F(MonitorFixture, TwoKeysThenOneThenNone) {
  start({"full", "fido"});
  run("monitor start");
  EXPECT_EQ(next_event(), MANY);
  vkey_->control("unplug k2");
  EXPECT_EQ(next_event(), ONE);
  vkey_->control("unplug k1");
  EXPECT_EQ(next_event(), NONE);
}

TEST_F(MonitorFixture, StopThenStartAgain) {
  start({"full"});
  run("monitor start");
  EXPECT_EQ(next_event(), ONE);
  run("monitor stop");
  vkey_->control("unplug");
  EXPECT_EQ(next_event(1500ms), "");  // stopped: the removal goes unreported
  run("monitor start");
  EXPECT_EQ(next_event(1500ms), "");
  vkey_->control("plug fido");
  EXPECT_EQ(next_event(), ONE);
}

TEST_F(MonitorFixture, KeySeenOnUsbButByNoChannelGivesNoEvent) {
  start({"full"});
  vkey_->control("transport k1 0");
  ASSERT_TRUE(vkey_->wait_for_list("interfaces=0"));
  run("monitor start");
  EXPECT_EQ(next_event(3s), "");
}

TEST_F(MonitorFixture, AnEventNeverFallsInsideALockedLine) {
  start({"fido"});
  run("monitor start");
  EXPECT_EQ(next_event(), ONE);
  vkey_->control("fault slow k1 2000");
  shell_->write_raw("device send_apdu -c 00A4040008A0000006472F0001\n");
  std::this_thread::sleep_for(300ms);  // the line holds the lock now
  vkey_->control("plug full");
  EXPECT_EQ(line_record_then_event(shell_->read_answer(), "80900003"), MANY);
}

// A line that outlasts the lock's polls (the key is slow, then pulled out mid-line) keeps the
// monitor waiting: it never releases the channel objects under the line, and its event follows
// the line's one record instead of landing inside it.
TEST_F(MonitorFixture, AMonitorNeverReleasesWhatALineUses) {
  start({"full"});
  run("monitor start");
  EXPECT_EQ(next_event(), ONE);
  vkey_->control("fault slow k1 6000");
  shell_->write_raw("ndef get_application\n");
  std::this_thread::sleep_for(2s);
  vkey_->control("unplug");
  EXPECT_EQ(line_record_then_event(shell_->read_answer(90s), "80900001"), NONE);
}

TEST_F(MonitorFixture, ExitStopsARunningMonitor) {
  start({"full"});
  run("monitor start");
  EXPECT_EQ(next_event(), ONE);
  shell_->write_raw("exit\n");
  EXPECT_EQ(shell_->wait_exit(5s), 0);
}

}  // namespace
}  // namespace varkel::test
