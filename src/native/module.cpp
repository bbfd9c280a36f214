#include "kernels.hpp"

NB_MODULE(_native, m) {
    m.doc() = "Native text kernels of pelk_privacy.";
    pelk::register_url_scanner(m);
    pelk::register_context_search(m);
    pelk::register_word_replacer(m);
}
