#include "base/context.hpp"

#include <atomic>
#include <stdexcept>

namespace varkel {

VarkelContextObject::Entry* VarkelContextObject::find(const std::string& key) {
  for (auto& e : entries_) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

void VarkelContextObject::add_resolver(const std::string& key, Resolver resolver) {
  if (resolved_) {
    std::any value = resolver();
    set(key, std::move(value));
    return;
  }
  if (Entry* e = find(key)) {
    e->is_resolver = true;
    e->resolver = std::move(resolver);
    e->value.reset();
    return;
  }
  entries_.push_back(Entry{key, true, std::move(resolver), {}});
}

void VarkelContextObject::resolve() {
  if (resolved_) return;
  resolved_ = true;
  // Work over a snapshot: a resolver may add or replace entries while it runs.
  std::vector<std::pair<std::string, Resolver>> snapshot;
  for (const auto& e : entries_) {
    if (e.is_resolver) snapshot.emplace_back(e.key, e.resolver);
  }
  for (auto& [key, resolver] : snapshot) {
    std::any value = resolver();
    set(key, std::move(value));
  }
}

std::any& VarkelContextObject::get(const std::string& key) {
  resolve();
  Entry* e = find(key);
  if (e == nullptr) throw std::out_of_range("no context entry " + key);
  return e->value;
}

void VarkelContextObject::set(const std::string& key, std::any value) {
  if (!resolved_) throw std::logic_error("BUG: Attempted to set item when unresolved.");
  if (Entry* e = find(key)) {
    e->is_resolver = false;
    e->resolver = nullptr;
    e->value = std::move(value);
    return;
  }
  entries_.push_back(Entry{key, false, nullptr, std::move(value)});
}

void VarkelContextObject::erase(const std::string& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      entries_.erase(it);
      return;
    }
  }
}

std::vector<std::string> VarkelContextObject::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.key);
  return out;
}

void VarkelContextObject::call_on_close(std::function<void()> fn) { on_close_.push_back(std::move(fn)); }

void VarkelContextObject::close() {
  auto callbacks = std::move(on_close_);
  on_close_.clear();
  for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
    }
  }
}

namespace {
std::atomic<bool> g_need_clear_dev{true};
}

bool need_clear_dev() { return g_need_clear_dev.load(); }
void set_need_clear_dev(bool value) { g_need_clear_dev.store(value); }

}  // namespace varkel
