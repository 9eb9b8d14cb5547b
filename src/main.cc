#include "app/agent.h"

int main(int argc, char** argv) { return taviro::app::Run(argc, argv); }
