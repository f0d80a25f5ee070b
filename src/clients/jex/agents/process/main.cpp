/*
 * Process entry point: passes argc and argv on to agents::Main and returns its status.
 */
#include "clients/jex/agents/process/agent.h"

int main(int argc, char** argv) { return agents::Main(argc, argv); }
