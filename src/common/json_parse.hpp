// Parsing JSON text into a Value. Reading is strict: one UTF-8 document, no
// byte-order mark, no comments, no trailing commas.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/json_value.hpp"
#include "common/result.hpp"

namespace quva::json {

// Deep enough for any real document, shallow enough that the recursive
// parser, the writer and the value's destructor stay far inside a thread's
// stack (about 100 bytes a level when optimised, a few times that without).
inline constexpr std::size_t kMaxDepth = 2000;

// The whole text must be one JSON value (white space around it allowed).
// Arrays and objects may nest 2000 deep. An escaped lone surrogate becomes
// U+FFFD. Error texts say what is wrong and where, for a person editing the
// file ("unexpected character '}' at line 3, column 1", "unexpected end of
// JSON input at line 1, column 7"); callers add what was being read
// ("engines.json: ").
Result<Value> parse(std::string_view text);

// Only the first JSON value of the text is read; whatever follows it is ignored.
// A text that ends before the first value is complete is an error.
Result<Value> parseFirst(std::string_view text);

}  // namespace quva::json
