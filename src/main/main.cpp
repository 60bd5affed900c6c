#include "main/startup.hpp"

int main(int argc, char** argv) { return wardline::app::run(argc, argv); }
