// The value types that reading and writing JSON share: a parsed document
// (Boost.JSON's tree) and a map of strings (a chat message).
#pragma once

#include <boost/json/value.hpp>

#include <map>
#include <string>

namespace quva::json {

using Value = boost::json::value;

using StringMap = std::map<std::string, std::string>;

}  // namespace quva::json
