/*
 * Puts standard output into binary mode so that line feeds pass through untranslated.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "network/stdout_mode.hpp"

namespace tarnel {

void set_binary_stdout() {
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace tarnel
