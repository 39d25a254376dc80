/*
 * Starts the program and returns run's status as its own.
 */
#include "lib.hpp"

int main() { return quillet::run(); }
