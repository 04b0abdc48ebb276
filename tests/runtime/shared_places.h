// Tests of the shared places: the names and objects of a process without a
// usable runtime directory. The one the environment brings (a desktop
// session's, a test run's) is dropped for the test, helpers it starts
// included, and given back after it.
#pragma once

#include <gtest/gtest.h>

#include "ipc_peer_util.h"

namespace kotest {

class SharedPlaces : public ::testing::Test {
private:
    ScopedRuntimeDirVar m_var{nullptr};
};

} // namespace kotest
