#include "shell/splitter.hpp"

#include "base/secret.hpp"

namespace varkel {

SplitResult split_words(std::string_view line) {
  SplitResult result;
  // A word may be a PIN or a key: every buffer is as large as it will need at once, so that none
  // given back while growing holds part of one (a word has at most the line's characters, and
  // there are at most half as many words as characters, and one more), and the word being built
  // is wiped whatever way the line ends.
  result.words.reserve(line.size() / 2 + 1);
  std::string word;
  word.reserve(line.size());
  struct WipeWord {
    std::string& w;
    ~WipeWord() { wipe(w); }
  } wipe_word{word};
  bool in_word = false;  // a word has started (it may be empty: '' or "")
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) {
        result.words.push_back(std::move(word));
        word.clear();
        word.reserve(line.size());
        in_word = false;
      }
      ++i;
    } else if (c == '\'') {
      const size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) {
        result.error = "No closing quotation";
        return result;
      }
      word.append(line.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        const char d = line[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n) {
          const char e = line[i + 1];
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word.push_back(e);
            i += 2;
            continue;
          }
          if (e == '\n') {  // line continuation
            i += 2;
            continue;
          }
        }
        word.push_back(d);
        ++i;
      }
      if (!closed) {
        result.error = "No closing quotation";
        return result;
      }
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 >= n) {
        result.error = "No escaped character";
        return result;
      }
      if (line[i + 1] != '\n') {
        word.push_back(line[i + 1]);
        in_word = true;
      }
      i += 2;
    } else {
      word.push_back(c);
      in_word = true;
      ++i;
    }
  }
  if (in_word) result.words.push_back(std::move(word));
  return result;
}

}  // namespace varkel
