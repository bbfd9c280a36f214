#include "kernels.hpp"

namespace pelk {

void register_url_scanner(nanobind::module_& /*m*/) {}

}  // namespace pelk
