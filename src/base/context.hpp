#pragma once
// The per-line context object shared by the root group, the group and the command of one line.
// Entries start as resolvers (deferred work) and become values on the first read.
#include <any>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace varkel {

class VarkelContextObject {
 public:
  using Resolver = std::function<std::any()>;

  // Stores the resolver, or runs it at once when the object is already resolved.
  void add_resolver(const std::string& key, Resolver resolver);

  // Runs every resolver once, in insertion order, storing each result under its key.
  void resolve();

  // Resolves, then returns the entry; a missing key throws std::out_of_range.
  std::any& get(const std::string& key);

  // Stores a value; before resolution this is a programming error (std::logic_error).
  void set(const std::string& key, std::any value);

  void erase(const std::string& key);
  std::size_t size() const { return entries_.size(); }
  std::vector<std::string> keys() const;
  bool resolved() const { return resolved_; }

  // Work to run when the line's command ends, also when it ends with an error.
  void call_on_close(std::function<void()> fn);
  // Runs the close callbacks, last registered first; errors they raise are swallowed.
  void close();

 private:
  struct Entry {
    std::string key;
    bool is_resolver = false;
    Resolver resolver;
    std::any value;
  };
  Entry* find(const std::string& key);

  std::vector<Entry> entries_;
  bool resolved_ = false;
  std::vector<std::function<void()>> on_close_;
};

// Raised to end a command quietly: nothing more is printed for the line.
struct AbortCommand {};

// Shell state for the line being run: false for lines that carry a fingerprint enrollment
// across lines ("enrollment-begin" / "enrollment-next"), true otherwise.
bool need_clear_dev();
void set_need_clear_dev(bool value);

}  // namespace varkel
