#include "kernels.hpp"

NB_MODULE(_native, m) {
    m.doc() = "Native text kernels of pelk_privacy.";
    // At exit nanobind reports every instance still alive as a leak. The
    // interpreter never releases what the frames of a daemon thread still
    // running at exit, or of a thread that a fork left behind in the child,
    // hold; a replacer of an anonymizer such a thread used is then reported
    // although nothing in this module leaks. The module's own domain (see
    // CMakeLists.txt) keeps this setting from other nanobind modules.
    nanobind::set_leak_warnings(false);
    pelk::register_url_scanner(m);
    pelk::register_context_search(m);
    pelk::register_word_replacer(m);
    pelk::register_segments_among(m);
}
