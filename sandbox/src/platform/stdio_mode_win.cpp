/*
 * Switches stdout and stderr to binary mode so line feeds pass untranslated.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/stdio_mode.hpp"

namespace tarnel {

void set_binary_stdio() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace tarnel
