#include <dlfcn.h>
#include <histedit.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "base/console.hpp"
#include "base/secret.hpp"
#include "shell/completion.hpp"
#include "shell/history.hpp"
#include "shell/line_editor.hpp"

// Only the types and constants of <histedit.h> are used here: the functions come from the
// library loaded at run time, so the binary does not depend on libedit.

namespace varkel {
namespace {

struct Libedit {
  decltype(&::el_init) init = nullptr;
  decltype(&::el_end) end = nullptr;
  decltype(&::el_gets) gets = nullptr;
  decltype(&::el_set) set = nullptr;
  decltype(&::el_line) line = nullptr;
  decltype(&::el_wline) wline = nullptr;
  decltype(&::el_insertstr) insertstr = nullptr;
  decltype(&::el_deletestr) deletestr = nullptr;
  decltype(&::el_source) source = nullptr;
  decltype(&::history_init) history_init = nullptr;
  decltype(&::history_end) history_end = nullptr;
  decltype(&::history) history = nullptr;

  // Loads the library once per process; false when it or one of its functions is missing.
  bool load() {
    void* handle = nullptr;
    for (const char* name : {"libedit.so.2", "libedit.so"}) {
      handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (handle != nullptr) break;
    }
    if (handle == nullptr) return false;
    bool all = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      all = all && fn != nullptr;
    };
    bind(init, "el_init");
    bind(end, "el_end");
    bind(gets, "el_gets");
    bind(set, "el_set");
    bind(line, "el_line");
    bind(wline, "el_wline");
    bind(insertstr, "el_insertstr");
    bind(deletestr, "el_deletestr");
    bind(source, "el_source");
    bind(history_init, "history_init");
    bind(history_end, "history_end");
    bind(history, "history");
    if (!all) ::dlclose(handle);
    return all;
  }
};

class EditlineEditor final : public LineEditor {
 public:
  EditlineEditor(const Libedit& lib, const std::vector<GroupSpec>& groups, std::size_t max_line)
      : lib_(lib), groups_(groups), max_line_(max_line), history_(groups, history_path()) {}

  ~EditlineEditor() override {
    if (active == this) active = nullptr;
    if (el_ != nullptr) lib_.end(el_);
    if (hist_ != nullptr) lib_.history_end(hist_);
    if (locale_ != nullptr) ::freelocale(locale_);
  }

  bool start() {
    // libedit decodes what is typed in the LC_CTYPE of the calling thread: the user's, set for
    // this thread only while it edits, so nothing else in the process changes.
    locale_ = ::newlocale(LC_CTYPE_MASK, "", nullptr);
    if (locale_ == nullptr) locale_ = ::newlocale(LC_CTYPE_MASK, "C", nullptr);
    if (locale_ == nullptr) return false;
    const locale_t outer = ::uselocale(locale_);
    el_ = lib_.init("varkel", stdin, stdout, stderr);
    hist_ = lib_.history_init();
    const bool ok = el_ != nullptr && hist_ != nullptr;
    if (ok) {
      HistEvent ev{};
      lib_.history(hist_, &ev, H_SETSIZE, static_cast<int>(kHistoryLines));
      for (const std::string& line : history_.lines()) lib_.history(hist_, &ev, H_ENTER, line.c_str());
      active = this;
      lib_.set(el_, EL_EDITOR, "emacs");
      lib_.set(el_, EL_PROMPT, &EditlineEditor::prompt_text);
      lib_.set(el_, EL_GETCFN, &EditlineEditor::read_char);
      lib_.set(el_, EL_HIST, lib_.history, hist_);
      lib_.set(el_, EL_ADDFN, "varkel-complete", "Complete a group, command or option", &EditlineEditor::complete_word);
      lib_.set(el_, EL_BIND, "^I", "varkel-complete", nullptr);
      lib_.source(el_, nullptr);  // the user's own settings ($EDITRC, ~/.editrc), when there are any
    }
    ::uselocale(outer);
    return ok;
  }

  ReadStatus read(std::string_view prompt, std::string& line) override {
    prompt_.assign(prompt);
    const locale_t outer = ::uselocale(locale_);
    ReadStatus status = ReadStatus::End;
    for (;;) {
      interrupted_ = false;
      shift_ = std::mbstate_t{};
      int count = 0;
      const char* text = lib_.gets(el_, &count);
      if (text == nullptr) {
        if (count < 0 && interrupted_) {
          // Ctrl-C drops the line being typed; the prompt comes again below it.
          console::write_stdout("^C\n");
          continue;
        }
        break;  // the end of input (Ctrl-D on an empty line), or the terminal went away
      }
      std::size_t length = std::strlen(text);
      const std::size_t full = length;
      if (length > 0 && text[length - 1] == '\n') --length;
      status = length > max_line_ ? ReadStatus::TooLong : ReadStatus::Line;
      if (status == ReadStatus::Line) line.assign(text, length);
      forget_line(text, full);
      if (status == ReadStatus::Line && history_.add(line)) {
        HistEvent ev{};
        lib_.history(hist_, &ev, H_ENTER, line.c_str());
      }
      break;
    }
    ::uselocale(outer);
    return status;
  }

 private:
  // The copies of the line libedit hands out (the line may hold a PIN) are wiped.
  void forget_line(const char* text, std::size_t length) {
    wipe(const_cast<char*>(text), length);
    if (const LineInfoW* info = lib_.wline(el_); info != nullptr && info->lastchar > info->buffer) {
      std::wmemset(const_cast<wchar_t*>(info->buffer), L'\0', static_cast<std::size_t>(info->lastchar - info->buffer));
    }
  }

  static char* prompt_text(EditLine* el) { return self(el).prompt_.data(); }

  // The process has one terminal, and so one editor; libedit's callbacks reach it here.
  static EditlineEditor& self(EditLine*) { return *active; }

  // Reads one character for libedit: waits as the plain reader does, so that Ctrl-C is seen
  // (it ends the read with an error that read() turns into a new prompt).
  static int read_char(EditLine* el, wchar_t* out) {
    EditlineEditor& me = self(el);
    for (;;) {
      if (detail::wait_for_input(STDIN_FILENO) == detail::Wait::Interrupted) {
        me.interrupted_ = true;
        errno = EINTR;
        return -1;
      }
      char byte = 0;
      const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return -1;
      }
      wchar_t wc = 0;
      const std::size_t used = std::mbrtowc(&wc, &byte, 1, &me.shift_);
      if (used == static_cast<std::size_t>(-2)) continue;  // more bytes of the character to come
      if (used == static_cast<std::size_t>(-1)) {          // not a character here: dropped
        me.shift_ = std::mbstate_t{};
        continue;
      }
      *out = wc;
      return 1;
    }
  }

  // Tab: completes the word before the cursor as far as the candidates agree, or lists them.
  static unsigned char complete_word(EditLine* el, int) {
    EditlineEditor& me = self(el);
    const LineInfo* info = me.lib_.line(el);
    if (info == nullptr) return CC_ERROR;
    const std::string before(info->buffer, info->cursor);
    const Completion completion = complete(before, me.groups_);
    if (completion.candidates.empty()) return CC_REFRESH_BEEP;
    const std::string typed = before.substr(completion.start);
    std::string replacement =
        completion.candidates.size() == 1 ? completion.candidates.front() + " " : common_prefix(completion.candidates);
    if (replacement.size() > typed.size()) {
      // The candidates are ASCII, and so is a word that leads to them: bytes are characters.
      me.lib_.deletestr(el, static_cast<int>(typed.size()));
      me.lib_.insertstr(el, replacement.c_str());
      return CC_REFRESH;
    }
    std::string list;
    for (const std::string& c : completion.candidates) list += (list.empty() ? "\n" : "  ") + c;
    list += "\n";
    std::fflush(stdout);
    console::write_stdout(list);
    return CC_REDISPLAY;
  }

  static inline EditlineEditor* active = nullptr;

  Libedit lib_;
  const std::vector<GroupSpec>& groups_;
  std::size_t max_line_;
  History history_;
  locale_t locale_ = nullptr;
  EditLine* el_ = nullptr;
  ::History* hist_ = nullptr;  // libedit's list, which recalls lines (our History decides them)
  std::string prompt_;
  std::mbstate_t shift_{};
  bool interrupted_ = false;
};

}  // namespace

std::unique_ptr<LineEditor> LineEditor::open(const std::vector<GroupSpec>& groups, std::size_t max_line) {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1) return nullptr;
  static Libedit lib;
  static const bool loaded = lib.load();
  if (!loaded) return nullptr;
  auto editor = std::make_unique<EditlineEditor>(lib, groups, max_line);
  if (!editor->start()) return nullptr;
  return editor;
}

}  // namespace varkel
