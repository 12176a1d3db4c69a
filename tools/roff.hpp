#pragma once
// Writing man(7) pages: text escaped for roff, and the few macros the pages use.
#include <sstream>
#include <string>
#include <string_view>

namespace varkel::docs {

// Text for a roff line: "\" as \e, "-" as \- (an option's dash is typed as shown), characters
// beyond ASCII as \[uXXXX]. The result never starts a line with a control character.
std::string esc(std::string_view text);

// One page being written.
class Page {
 public:
  // .TH NAME SECTION "" SOURCE MANUAL
  Page(std::string_view name, std::string_view source);

  void section(std::string_view title);     // .SH
  void subsection(std::string_view title);  // .SS
  void paragraph();                         // .PP
  void text(std::string_view line);         // one line of filled text, escaped
  void raw(std::string_view line);          // one line of roff as it stands
  // .TP with a tag line that is already roff (fonts and escapes chosen by the caller).
  void item(std::string_view tag);
  void indent();    // .RS
  void unindent();  // .RE
  // A help text as the program writes it: a line that starts with a blank keeps its place
  // (no-fill), others are filled; an empty line is a vertical space.
  void help(std::string_view text);

  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// "\fBword\fR", "\fIword\fR", both escaped.
std::string bold(std::string_view text);
std::string italic(std::string_view text);

}  // namespace varkel::docs
