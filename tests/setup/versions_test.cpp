// PLACEHOLDER
#include "setup_fixture.h"

using namespace setuptest;

namespace {

} // namespace
