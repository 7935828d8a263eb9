// Checks shared by the commands' real-valued options. A range check that also refuses NaN and the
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

// --speed-range and --speed-step of the commands that search over speeds, in percent.
inline void addSpeedGridOptions(CLI::App& app, double& rangePercent, double& stepPercent) {
    app.add_option("--speed-range", rangePercent, "Speed search: the largest change tried, in percent")
        ->check(finiteRange(0.0, 10.0))
        ->capture_default_str();
    app.add_option("--speed-step", stepPercent, "Speed search: the grid step, in percent")
        ->check(finiteRange(0.05, 5.0))
        ->capture_default_str();
}

}  // namespace sonmark::cli
