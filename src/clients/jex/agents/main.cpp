/*
 * Entry point: returns what agents::Main makes of the command-line arguments.
 */
#include "clients/jex/agents/agent.h"

int main(int argc, char** argv) { return agents::Main(argc, argv); }
