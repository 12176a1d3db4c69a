#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/safe_file.hpp"
#include "shell/history.hpp"

namespace varkel {
namespace {

// Makes the directory and its missing ancestors (mode 0700); true when it then is a directory
// of the user's own (not a link) that no one else may write.
bool private_directory(const std::string& dir) {
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    struct stat st {};
    if (::stat(part.c_str(), &st) != 0) {
      if (errno != ENOENT || (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)) return false;
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Replaces the file with one private to the user that holds text: written beside it, then
// renamed over it (the directory is the user's alone).
bool replace_private_file(const std::string& path, const std::string& text) {
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());  // left behind by a process that stopped half-way
  int fd;
  do {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool ok = true;
  std::string_view left(text);
  while (ok && !left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) left.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ::close(fd) == 0 && ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

std::optional<std::string> history_path() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/varkel/history";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/varkel/history";
  return std::nullopt;
}

History::History(const std::vector<GroupSpec>& groups, std::optional<std::string> path)
    : groups_(groups), tree_(groups), path_(std::move(path)) {
  if (!path_) return;
  const std::size_t slash = path_->rfind('/');
  if (slash == std::string::npos || slash == 0 || !private_directory(path_->substr(0, slash))) {
    path_.reset();
    return;
  }
  load();
}

void History::load() {
  struct stat st {};
  if (::lstat(path_->c_str(), &st) != 0) {
    if (errno != ENOENT) path_.reset();
    return;  // no file yet: the first line kept makes it
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    path_.reset();  // a link, a FIFO, someone else's file: never used
    return;
  }
  const std::size_t most = kHistoryLines * (kHistoryLineMax + 1);
  const std::optional<std::string> text = read_owned_file(*path_, most);
  if (!text) {
    path_.reset();
    return;
  }
  std::size_t start = 0;
  bool dropped = false;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) {  // a last line cut short (by the size bound or a crash)
      end = text->size();
      dropped = true;
      start = end;
      break;
    }
    std::string line = text->substr(start, end - start);
    start = end + 1;
    ++file_lines_;
    if (!may_keep_in_history(line, groups_, tree_) || (!lines_.empty() && lines_.back() == line)) {
      dropped = true;
      continue;
    }
    lines_.push_back(std::move(line));
    if (lines_.size() > kHistoryLines) lines_.pop_front();
  }
  if (dropped || file_lines_ > kHistoryLines) rewrite();
}

bool History::add(const std::string& line) {
  if (!may_keep_in_history(line, groups_, tree_) || (!lines_.empty() && lines_.back() == line)) return false;
  lines_.push_back(line);
  if (lines_.size() > kHistoryLines) lines_.pop_front();
  if (!path_) return true;
  if (!append_to_owned_file(*path_, line + "\n")) {
    path_.reset();  // it stopped being ours, or the disk is full: memory only from now on
    return true;
  }
  if (++file_lines_ > kHistoryLines) rewrite();
  return true;
}

void History::rewrite() {
  std::string text;
  for (const std::string& line : lines_) text += line + "\n";
  if (replace_private_file(*path_, text)) {
    file_lines_ = lines_.size();
  } else {
    path_.reset();
  }
}

}  // namespace varkel
