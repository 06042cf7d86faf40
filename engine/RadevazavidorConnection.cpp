// The connection's side of the engine: the checks the pump runs first.

#include "engine/Radevazavidor.h"

namespace engine {

void Radevazavidor::ConnectionChecks() {
    // The reconnect deadline and the data and silence watchdogs run here once
    // the engine owns a stream connection.
}

}  // namespace engine
