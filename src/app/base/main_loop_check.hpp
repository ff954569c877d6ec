// The check behind every object's main-loop-only state: a read from another
// thread would race with the loop's own writes, so debug builds abort with
// the owner's name instead of letting it pass.
#pragma once

namespace qel::platform {
class RunLoop;
}

namespace qel::app {

// Debug builds: aborts, naming `owner`, unless the caller runs on `loop`.
// Release builds: nothing.
void assertOnMainLoop(const platform::RunLoop& loop, const char* owner);

}  // namespace qel::app
