#pragma once

#include <iostream>

namespace gyrotrim {

// Where the calibration prints its messages and reads the user's confirmations. The streams
// must outlive every object that holds the console.
struct Console {
  std::istream* input = &std::cin;
  std::ostream* output = &std::cout;
};

}  // namespace gyrotrim
