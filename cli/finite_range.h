// A range check for real-valued options that also refuses NaN and the
// infinities: CLI::Range lets NaN through, as every comparison with it is
// false.
#pragma once

#include <CLI/CLI.hpp>
#include <cmath>
#include <sstream>
#include <string>

namespace sonmark::cli {

inline CLI::Validator finiteRange(double min, double max) {
    std::ostringstream description;
    description << "FLOAT in [" << min << " - " << max << "]";
    return CLI::Validator(
        [min, max](std::string& input) -> std::string {
            double value = 0;
            if (!CLI::detail::lexical_cast(input, value)) return "Value " + input + " is not a number";
            if (!std::isfinite(value)) return "Value " + input + " is not a finite number";
            if (value < min || value > max) {
                std::ostringstream out;
                out << "Value " << input << " not in range [" << min << " - " << max << "]";
                return out.str();
            }
            return {};
        },
        description.str());
}

}  // namespace sonmark::cli
