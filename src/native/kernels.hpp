// Registration entry points of the text kernels bundled in pelk_privacy._native.
#pragma once

#include <nanobind/nanobind.h>

namespace pelk {

void register_url_scanner(nanobind::module_& m);
void register_context_search(nanobind::module_& m);
void register_word_replacer(nanobind::module_& m);
void register_segments_among(nanobind::module_& m);

}  // namespace pelk
