// agent-sim: the update-agent stand-in (see tools/agent_sim/README.md).
#include "tools/agent_sim/simulator.h"

int main(int argc, char** argv) {
    return AgentSim::Main(argc, argv);
}
