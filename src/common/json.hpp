// JSON in and out: everything the program needs, in one include.
//
// json_parse.hpp   text to a Value (strict: one UTF-8 document, no comments)
// json_decode.hpp  a Value to the program's own structures, with type errors
//                  that name the path ("engines[1].port")
// json_writer.hpp  the one encoder, for every JSON byte the program sends
//
// Boost.JSON's parser internals stay inside json_parse.cpp; everything else
// sees only the value tree.
#pragma once

#include "common/json_decode.hpp"
#include "common/json_parse.hpp"
#include "common/json_value.hpp"
#include "common/json_writer.hpp"
