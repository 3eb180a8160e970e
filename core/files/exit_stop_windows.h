// The stop on Windows: an event that the console control handler sets
// while a stop is deferred, for waits to include. Windows only.
#pragma once

namespace tamso {

// A manual-reset event (a HANDLE), set once a deferred stop has come.
void* StopEvent();

}  // namespace tamso
