// The files the HTML report inlines, compiled into the program from the build's copies (uPlot
// from the npm package the build installs with its lock file; the report's own script and style).
#pragma once

#include <string_view>

namespace plyra::tools::assets {

std::string_view UplotScript();
std::string_view UplotStyle();
std::string_view UplotLicense();
std::string_view ReportScript();
std::string_view ReportStyle();

}  // namespace plyra::tools::assets
