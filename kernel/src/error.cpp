/*
 * Builds an Error's joined text afresh on each call, storing nothing.
 */
#include "kernel/src/error.hpp"

namespace kernel::error {

std::string Error::full() const { return fmt::format("{}", fmt::join(chain_, ": ")); }

}  // namespace kernel::error
