#pragma once

#include <string>
#include <string_view>

// Text that came from a file, another program or a peer, made safe to print
// in a line meant for a person. A terminal takes control characters as
// commands (an OSC or CSI sequence, a bare carriage return or a backspace
// can erase what was printed and write something else in its place), and
// bidirectional controls make text read in another order than it is stored;
// those are shown as escapes instead.
namespace kuv::platform {

// Whether a line break in the text stays one (for text that is several
// lines, such as another program's error output) or is shown escaped (for
// text inside a sentence).
enum class LineBreaks { Escaped, Kept };

// Whether the character, printed as it is, acts on the terminal or on how the
// text around it reads: C0 controls, DEL, C1 controls, the bidirectional
// marks, embeddings, overrides and isolates, and the line and paragraph
// separators.
[[nodiscard]] bool isTerminalControl(char32_t codePoint);

// The escape of one character: \a \b \t \n \v \f \r for those, \xHH for
// other characters below U+0080, \uHHHH up to U+FFFF, \UHHHHHHHH above.
void appendEscapedCharacter(std::string& out, char32_t codePoint);

// The escape of a byte that is not part of any UTF-8 character: \xHH.
void appendEscapedByte(std::string& out, unsigned char byte);

// The text with every terminal control character and every byte that is not
// well-formed UTF-8 escaped, everything else as it is. The result is
// well-formed UTF-8. A backslash in the text stays a backslash: the result is
// for reading, not for reading back.
[[nodiscard]] std::string terminalText(std::string_view text,
                                       LineBreaks lineBreaks = LineBreaks::Escaped);

}  // namespace kuv::platform
