#pragma once
// Text in the programs' JSON reports.

#include <string>

namespace varnhold {

// The text as a JSON string, quotes included, valid whatever bytes the text holds: quotation marks,
// backslashes and control characters are escaped, well-formed UTF-8 is kept, and any other byte becomes
// the code point of its value (\u00XX).
std::string jsonString(const std::string& text);

}  // namespace varnhold
