// Windows has no line editor yet: the console's own line input (with its editing keys and
// history) is what the shell reads there, through LineReader's plain reading.
#include "shell/line_editor.hpp"

namespace varkel {

std::unique_ptr<LineEditor> LineEditor::open(const std::vector<GroupSpec>&, std::size_t) { return nullptr; }

}  // namespace varkel
