// The TLS set-up that secure websockets share.
#pragma once

namespace tarvo::websocket {

// Boost keeps the TLS library's set-up in a static object that the process's exit destroys,
// while an embedded agent's threads may still open secure connections then. This makes one TLS
// context that is never destroyed, which keeps the set-up alive for the life of the process.
// Call it once at start-up, before any thread dials.
void KeepTlsSetUp();

}  // namespace tarvo::websocket
