#include "kernels.hpp"

namespace pelk {

void register_word_replacer(nanobind::module_& /*m*/) {}

}  // namespace pelk
