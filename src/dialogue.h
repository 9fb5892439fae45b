#pragma once

namespace freeport {

// The interactive run: asks for a port, frees it, says 完成 and waits for
// Enter. Returns the exit status.
int runDialogue();

}  // namespace freeport
