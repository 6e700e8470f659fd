#pragma once
#include <string>

namespace lurk {

// A failure that ends start-up: carries the diagnostic text written after "Error: ".
struct Error {
    std::string debug;
};

}  // namespace lurk
