// The files plyra sweep carries compiled in: the Dask runner (started with the Python given) and
// the script and style of the sweep's page (beside the report's uPlot, tools/report/assets.h).
#pragma once

#include <string_view>

namespace plyra::tools::assets {

std::string_view DaskRunner();
std::string_view SweepScript();
std::string_view SweepStyle();

}  // namespace plyra::tools::assets
