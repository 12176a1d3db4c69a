// The record text of CTAP2 records (kept apart from the parsers, which need no record types).
#include <cstdio>

#include "fido2/ctap2/base.hpp"
#include "base/value.hpp"

namespace varkel::fido2 {

using cbor::Value;

// Renders a value by its kind, calling itself for array elements and for both keys and values of a
// map, so nested data comes out in one line.
std::string record_text(const cbor::Value& value) {
  switch (value.kind()) {
    case Value::Kind::Integer:
    case Value::Kind::Boolean:
      return value.repr();
    case Value::Kind::Bytes:
      return repr_bytes(value.as_bytes());
    case Value::Kind::Text:
      return repr_text(value.as_text());
    case Value::Kind::Array: {
      std::string s = "[";
      for (const auto& e : value.as_array()) {
        // Only the opening bracket is in s before the first element, so a length above 1 means a
        // separator is due.
        if (s.size() > 1) s += ", ";
        s += record_text(e);
      }
      return s + "]";
    }
    case Value::Kind::Map: {
      std::string s = "{";
      for (const auto& [k, v] : value.as_map()) {
        if (s.size() > 1) s += ", ";
        s += record_text(k) + ": " + record_text(v);
      }
      return s + "}";
    }
  }
  return {};
}

std::string record_json(const cbor::Value& value) {
  switch (value.kind()) {
    case Value::Kind::Integer:
      return value.repr();  // decimal, all of CBOR's range
    case Value::Kind::Boolean:
      // JSON demands these lower-case literals, so repr() is not used here as it is for integers.
      return value.as_bool() ? "true" : "false";
    case Value::Kind::Bytes:
      return json_bytes(value.as_bytes());
    case Value::Kind::Text:
      return json_text(value.as_text());
    case Value::Kind::Array: {
      std::string s = "[";
      for (const auto& e : value.as_array()) {
        if (s.size() > 1) s += ", ";
        s += record_json(e);
      }
      return s + "]";
    }
    case Value::Kind::Map: {
      std::string s = "{";
      for (const auto& [k, v] : value.as_map()) {
        if (s.size() > 1) s += ", ";
        s += json_key(k) + ": " + record_json(v);
      }
      return s + "}";
    }
  }
  return {};
}

// JSON object keys must be strings. Text and bytes keep their record_json() form, while other
// kinds are rendered first and that text is then quoted: the integer 1 becomes "1".
std::string json_key(const cbor::Value& key) {
  switch (key.kind()) {
    case Value::Kind::Text:
    case Value::Kind::Bytes:
      return record_json(key);
    default:
      return json_text(record_json(key));
  }
}

std::string Info::json() const {
  std::string s = "{";
  for (const auto& [k, v] : data_.as_map()) {
    if (s.size() > 1) s += ", ";
    s += json_key(k) + ": " + record_json(v);
  }
  return s + "}";
}

std::string Info::repr() const {
  std::string s = "{";
  for (const auto& [k, v] : data_.as_map()) {
    if (s.size() > 1) s += ", ";
    const auto key = k.get_int();
    // Only positive integer keys are looked up, which also keeps the cast to unsigned from
    // wrapping. A key without a name falls back to record_text().
    const char* name = key && *key > 0 ? key_name(static_cast<std::uint64_t>(*key)) : nullptr;
    if (name != nullptr) {
      char buf[64];
      // A named key 1 prints as its name, a colon and 0x01 in angle brackets; snprintf cuts
      // anything beyond 63 characters.
      std::snprintf(buf, sizeof buf, "<%s: 0x%02X>", name, static_cast<unsigned>(*key));
      s += buf;
    } else {
      s += record_text(k);
    }
    s += ": " + record_text(v);
  }
  return s + "}";
}

}  // namespace varkel::fido2
