/*
 * Program entry point; passes the arguments to run_entry and returns its status.
 */
#include "app/entry.hpp"

int main(int argc, char** argv) {
  return tarnel::run_entry(argc, argv);
}
