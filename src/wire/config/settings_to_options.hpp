#pragma once
// Server settings (name -> value) as the text of the "options" startup
// parameter: "-c name=value" entries joined with one blank.

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zun::wire {

// The server splits "options" at white space and takes a backslash as
// making the next character literal, so white space and backslashes inside
// names and values are written with a backslash before them; a value such
// as "a b" then reaches the server as one argument instead of two.
std::string settings_to_options(std::span<const std::pair<std::string_view, std::string_view>> settings);

}  // namespace zun::wire
