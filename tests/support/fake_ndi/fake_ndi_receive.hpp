// The receive and find side's share of the stand-in runtime's reset and
// snapshot.
#pragma once

#include "fake_ndi.hpp"

namespace qel::test {

void resetReceiveSide();
void fillReceiveSnapshot(FakeNdiSnapshot& out);

}  // namespace qel::test
