// Start-up floor: a C++ program that starts, writes one character through
// the standard streams and ends.
#include <iostream>

int main() { std::cout << "x"; }
