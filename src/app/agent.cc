#include "app/agent.h"

namespace taviro::app {

int Run(int, char**) { return 0; }

}  // namespace taviro::app
