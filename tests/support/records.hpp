#pragma once
// Records as a front-end reads them: JSON record lines read by a real JSON parser (nlohmann's),
// and record text in the dictionary notation read back by a small reader of our own; both give
// the program's own value type. Also the switch of the end-to-end suite's JSON run, in which
// every varkel shell prints JSON records and ShellProcess hands them to the tests in the
// dictionary notation.
//
// What JSON cannot carry: bytes arrive as hexadecimal text, fixed sequences as lists, non-text
// map keys as text, invalid UTF-8 as U+FFFD. Assertions on records that hold such values compare
// comparable(actual) with comparable(expected).
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace varkel::test {

// True when the end-to-end tests run with JSON records (VARKEL_E2E_RECORDS=json).
bool e2e_json_records();

// One JSON record line: an object -> Record (keys in their order), array -> List,
// string -> text, integer -> integer, true/false, null -> None. Throws std::runtime_error when
// the line is not exactly one JSON object, or holds a repeated key or a number that is no
// integer.
Value read_json_record(std::string_view line);

// Record text in the dictionary notation read back: text (\udcNN gives the byte NN back), bytes,
// integers, True/False/None, lists, fixed sequences and mappings. A key that is no text (an
// integer, or <NAME: 0xNN> as `fido info` writes the key's own keys) becomes its decimal text.
// Throws std::runtime_error on anything else.
Value read_dict_record(std::string_view text);

// The value as JSON carries it: bytes -> text of their lower-case hexadecimal digits, fixed
// sequences -> lists, each byte of a text that starts no valid UTF-8 sequence -> U+FFFD.
Value json_mapped(const Value& value);

// Each line of text that begins with "{" read as a JSON record and written in the dictionary
// notation; other lines as they are. A line that is no JSON record fails the running test and
// stays as it was.
std::string json_lines_as_dict(const std::string& text);

// Outside the JSON run, text as it is. In the JSON run, each line that begins with "{" read as
// a record in the dictionary notation and written again under json_mapped, so that both sides of
// a comparison lose the same distinctions.
std::string comparable(const std::string& text);

// The bytes a record value holds: a byte string, or in the JSON run the hexadecimal text it
// arrived as. Fails the running test on anything else.
std::string bytes_of(const Value& value);

}  // namespace varkel::test
