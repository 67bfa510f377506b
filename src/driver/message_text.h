// Paths and other outside text as messages show them.
//
// A file name is bytes: it may hold an escape sequence, a newline or bytes that are not UTF-8.
// Printed raw, such a name could move the cursor, change the terminal or forge a message line of
// its own. Every message line goes through Printable, and every path a message quotes through
// QuotedPath: bytes that are not printable appear as escapes (\n, \r, \t, \xNN); printable
// UTF-8 (accents, other scripts) stays as it is. The result holds printable characters only, so
// escaping it again changes nothing.
#pragma once

#include <string>
#include <string_view>

namespace imgbatch {

// The text with control characters (C0, DEL, C1) and bytes that are not valid UTF-8 escaped.
std::string Printable(std::string_view text);
// The path between single quotes, escaped as Printable does.
std::string QuotedPath(std::string_view path);

}  // namespace imgbatch
