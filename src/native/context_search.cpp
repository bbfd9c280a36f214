#include "kernels.hpp"

namespace pelk {

void register_context_search(nanobind::module_& /*m*/) {}

}  // namespace pelk
