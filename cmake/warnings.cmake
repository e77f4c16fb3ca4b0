# Project-wide warning flags; CI presets turn warnings into errors.
add_compile_options(-Wall -Wextra -Wpedantic)
if(TARNEL_WERROR)
  add_compile_options(-Werror)
endif()
