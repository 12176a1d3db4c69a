// The record notation a front-end asks for: "--records json" or VARKEL_RECORDS=json gives JSON
// records, one object per line; everything else on the command line is refused before the first
// prompt. (The whole suite also runs once with JSON records: see support/records.hpp.)
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/records.hpp"
#include "support/vkey_shell.hpp"

namespace varkel::test {
namespace {

std::string quoted(const std::string& word) { return "'" + word + "'"; }

TEST(RecordsOption, AnythingElseIsRefusedBeforeThePrompt) {
  const struct {
    const char* arguments;  // as sh reads them
    const char* env;        // VARKEL_RECORDS, "" for unset
    const char* message;
  } cases[] = {
      {"--records xml", "", "unknown record notation 'xml' for --records (choose from dict, json)"},
      {"--records=JSON", "", "unknown record notation 'JSON' for --records (choose from dict, json)"},
      {"--records ''", "", "unknown record notation '' for --records (choose from dict, json)"},
      {"--records", "", "option '--records' needs a value"},
      {"--json", "", "unknown option '--json'"},
      {"--records json extra", "", "unknown option 'extra'"},
      {"-x", "", "unknown option '-x'"},
      {"", "xml", "unknown record notation 'xml' in VARKEL_RECORDS (choose from dict, json)"},
      // A wrong environment is refused even when the option would choose.
      {"", "Json", "unknown record notation 'Json' in VARKEL_RECORDS (choose from dict, json)"},
  };
  for (const auto& c : cases) {
    const std::string env = *c.env ? std::string("VARKEL_RECORDS=") + c.env : "-u VARKEL_RECORDS";
    const ShellRun r = run_shell_line("echo exit | env " + env + " " + quoted(VARKEL_PROGRAM) + " " + c.arguments);
    EXPECT_EQ(r.status, 2) << c.arguments << " / " << c.env;
    EXPECT_EQ(r.output, std::string("varkel: ") + c.message + "\nusage: varkel [--records dict|json] [-v|--version] [-h|--help]\n")
        << c.arguments << " / " << c.env;
  }
}

// The version and the help are answered at once, on standard output, without a shell: the version
// text is the shell's own answer to -v.
TEST(RecordsOption, VersionAndHelpAnswerAtOnce) {
  const ShellRun shell = run_shell_line("printf -- '-v\\n' | " + quoted(VARKEL_PROGRAM));
  // The answer to -v stands between the last two prompts.
  const auto start = shell.output.rfind(">>>", shell.output.rfind(">>>") - 1) + 3;
  const std::string shell_version = shell.output.substr(start, shell.output.find('\n', start) - start + 1);
  for (const char* option : {"-v", "--version", "--records json -v"}) {
    const ShellRun r = run_shell_line(quoted(VARKEL_PROGRAM) + " " + option + " </dev/null");
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.output, shell_version) << option;
  }
  for (const char* option : {"-h", "--help"}) {
    const ShellRun r = run_shell_line(quoted(VARKEL_PROGRAM) + " " + option + " </dev/null");
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.output.rfind("usage: varkel [--records dict|json] [-v|--version] [-h|--help]\n", 0), 0u) << r.output;
    EXPECT_EQ(r.output.find(">>>"), std::string::npos) << r.output;
  }
}

// The readers the JSON run relies on: a line that is no JSON record fails, and record text in
// the dictionary notation reads back as the value it was written from.
TEST(RecordReaders, JsonLinesThatAreNoRecordAreRefused) {
  for (const char* line : {
           "{\"SW\": \"9000\"} {}",                 // two values
           "{\"SW\": \"9000\"",                     // unclosed
           "[\"SW\", \"9000\"]",                    // no object
           "\"9000\"",                              // no object
           "{\"SW\": \"9000\", \"SW\": \"6A82\"}",  // a repeated key
           "{\"SW\": 1.5}",                         // no integer
           "{\"SW\": 1e3}",                         // no integer either
           "{'SW': '9000'}",                        // the dictionary notation
           "{\"SW\": \"\\udc80\"}",                 // a lone surrogate
           "{\"SW\": \"\xff\"}",                    // no UTF-8
           "{\"SW\": \"a\nb\"}",                    // a raw line end
       }) {
    EXPECT_THROW(read_json_record(line), std::runtime_error) << line;
  }
  EXPECT_EQ(read_json_record(R"({"SW": "9000", "INFO": [8, null, true], "DATA": {"b": -1, "a": 18446744073709551615}})")
                .repr(),
            "{'SW': '9000', 'INFO': [8, None, True], 'DATA': {'b': -1, 'a': 18446744073709551615}}");
}

TEST(RecordReaders, DictionaryNotationReadsBack) {
  const Value values[] = {
      Value(Record{{"SW", "9000"}, {"INFO", Tuple{8, nullptr}}, {"DATA", List{Tuple{1}, Tuple{}, List{}, Record{}}}}),
      Value(Record{{"it's", "say \"hi\""}, {"both '\"", "\\ \n\r\t\x01\x7f"}}),
      Value(Record{{"T", "\xc3\xa9\xc2\xa0\xe2\x80\x8b\xf3\xa0\x80\x81 \xff\xc3("}}),  // escaped and invalid UTF-8
      Value(Record{{"B", Bytes{0x00, '\'', '"', '\\', 0x80, 0xFF}}, {"C", Bytes::from_text("it's")}}),
      Value(Record{{"N", List{-9223372036854775807 - 1, std::numeric_limits<std::uint64_t>::max(), true, false}}}),
  };
  for (const Value& v : values) EXPECT_EQ(read_dict_record(v.repr()), v) << v.repr();
  // Keys that are no text read as their decimal text.
  EXPECT_EQ(read_dict_record("{<VERSIONS: 0x01>: ['FIDO_2_0'], <ALGORITHMS: 0x0A>: [], 21: 5}").repr(),
            "{'1': ['FIDO_2_0'], '10': [], '21': 5}");
  for (const char* text : {"{'a': (1)}", "{'a': 1, 'a': 2}", "{'a': 1} x", "{'a': b'\\u0041'}", "{'a': }"}) {
    EXPECT_THROW(read_dict_record(text), std::runtime_error) << text;
  }
}

// Records of a CTAP 2.0 key: bytes, None and a fixed sequence in them, and map keys that are no text.
class RecordsNotation : public VkeyShellTest {
 protected:
  void SetUp() override {
    VkeyShellTest::SetUp();
    if (IsSkipped()) return;
    start({"fido"});
    ASSERT_EQ(run("fido set-pin -p 1234"), "{'SW': '9000'}\n\n");
  }
  std::map<std::string, std::string> env(const char* records) {
    auto e = vkey_->env();
    e["VARKEL_RECORDS"] = records;  // "" unsets it
    return e;
  }
};

const std::string RETRIES_DICT = "{'SW': '9000', 'INFO': (8, None)}\n\n";
const std::string RETRIES_JSON = "{\"SW\": \"9000\", \"INFO\": [8, null]}\n\n";

TEST_F(RecordsNotation, TheOptionOrTheEnvironmentChooses) {
  ShellProcess plain(env(""));
  const std::string help = plain.read_answer();
  ASSERT_NE(help.find("Usage:"), std::string::npos) << help;
  const std::string usage_error = plain.run("fido bogus");
  ASSERT_EQ(usage_error.find('{'), std::string::npos) << usage_error;

  const struct {
    std::vector<std::string> args;
    const char* env;
    const std::string& expected;
  } cases[] = {
      {{}, "", RETRIES_DICT},
      {{"--records", "json"}, "", RETRIES_JSON},
      {{"--records=json"}, "", RETRIES_JSON},
      {{}, "json", RETRIES_JSON},
      {{}, "dict", RETRIES_DICT},
      {{"--records", "dict"}, "json", RETRIES_DICT},                   // the option wins
      {{"--records", "dict", "--records", "json"}, "", RETRIES_JSON},  // the last one wins
  };
  for (const auto& c : cases) {
    const std::string what = ::testing::PrintToString(c.args) + " / " + c.env;
    ShellProcess shell(env(c.env), VARKEL_PROGRAM, c.args);
    // Help and usage errors are plain text in either notation.
    EXPECT_EQ(shell.read_answer(), help) << what;
    EXPECT_EQ(shell.run("fido bogus"), usage_error) << what;
    EXPECT_EQ(shell.run("fido get_pin_retries"), c.expected) << what;
  }
}

// The suite's own shells: in the JSON run their records came as JSON (a fixed sequence arrives
// as a list).
TEST_F(RecordsNotation, TheSuitesShellsPrintJsonInTheJsonRun) {
  EXPECT_EQ(run("fido get_pin_retries"), e2e_json_records() ? "{'SW': '9000', 'INFO': [8, None]}\n\n" : RETRIES_DICT);
}

TEST_F(RecordsNotation, InfoKeysAsDecimalTextAndBytesAsHex) {
  ShellProcess shell(env("json"));
  shell.read_answer();
  const std::string line = shell.run("fido info");
  EXPECT_EQ(line,
            "{\"SW\": \"9000\", \"INFO\": {\"1\": [\"U2F_V2\", \"FIDO_2_0\", \"FIDO_2_1_PRE\"], "
            "\"3\": \"564b45592d4649444f322d5649525431\", \"4\": {\"rk\": true, \"up\": true, \"plat\": false, "
            "\"clientPin\": true, \"credentialMgmtPreview\": true}, \"5\": 1200, \"6\": [1], \"7\": 8, \"8\": 128, "
            "\"9\": [\"usb\"], \"10\": [{\"alg\": -7, \"type\": \"public-key\"}]}}\n\n");
  const auto parsed = nlohmann::ordered_json::parse(line.substr(0, line.find('\n')));
  EXPECT_EQ(parsed["INFO"]["3"], "564b45592d4649444f322d5649525431");  // b'VKEY-FIDO2-VIRT1'
  // A failure record and a PIN refusal.
  EXPECT_EQ(shell.run("fido set-pin -p 12"), "{\"SW\": \"80900000\", \"INFO\": \"PIN must be >= 4 characters\"}\n\n");
  EXPECT_EQ(shell.run("fido change-pin -p 9999 -n 5678"), "{\"SW\": \"31\", \"INFO\": \"PIN Invalid.\"}\n\n");
}

}  // namespace
}  // namespace varkel::test
