#pragma once
// A double as the shortest decimal that reads back as the same double,
// written in plain positional notation (never with an exponent), so that the
// server's text and numeric inputs take it digit for digit.

#include <string>

namespace zun::core {

// 1.0 gives "1", 0.1 "0.1", 1e21 a 1 and 21 zeros, 1e-7 "0.0000001", -0.0
// "-0"; NaN gives "NaN" and the infinities "inf" and "-inf".
void append_float_text(std::string& out, double value);

}  // namespace zun::core
