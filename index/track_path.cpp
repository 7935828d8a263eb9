#include "index/track_path.h"

#include <filesystem>

namespace sonmark::index {

std::string storedTrackPath(const std::string &input)
{
    if (input == "-")
        return input;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(input, ec);
    return ec ? input : absolute.lexically_normal().string();
}

} // namespace sonmark::index
