// Dropping the references that threads outside an interpreter let go of,
// when that interpreter may not run again for a long time. Threads that
// release never wait for an interpreter's lock (they may hold host locks);
// one helper thread, holding nothing else, takes it for them.
#pragma once

namespace vesk::python {

// Asks the helper to drop the queued references of every interpreter other
// than the main one that no thread is in. Never blocks on Python.
void wake_release_drainer() noexcept;

}  // namespace vesk::python
