// The page served at /: try the service in a browser.
#pragma once

#include <string_view>

namespace sonmark::serve {

std::string_view servicePage();

}  // namespace sonmark::serve
