// The wording of parse errors, for the parser: what went wrong and where, as
// a person editing the file counts lines and columns.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace quva::json {

// Words Boost.JSON's error code `ec`, and the character of `text` at
// `offset` where the parser stopped: "unexpected character '}' at line 3,
// column 1", "exceeded max nesting depth of 2000 at line 1, column 2001".
std::string syntaxErrorText(std::string_view text, std::size_t offset, boost::system::error_code ec);

}  // namespace quva::json
