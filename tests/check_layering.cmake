# Fails when a file under src/ includes a header of a subsystem above its own. The subsystems in
# order, lowest first: base, arrow, graph, dsl, traversal, examples, python. The target links
# keep compiled code in that order; this check keeps header-only code there too.
#   cmake -DSRC=<repo>/src -P tests/check_layering.cmake
set(_order base arrow graph dsl traversal examples python)
# The kernel contract (the transition and the edge context) is a header the expression kernel
# implements: it is written in the engine's terms and belongs with the engine, but holds no code
# the expression language would call into.
set(_allowed "dsl/dsl_kernel.h:traversal/kernel.h")
set(_bad "")
foreach(_sub IN LISTS _order)
  list(FIND _order ${_sub} _level)
  file(GLOB_RECURSE _files "${SRC}/${_sub}/*.h" "${SRC}/${_sub}/*.cc")
  foreach(_file IN LISTS _files)
    file(STRINGS "${_file}" _includes REGEX "^#include \"[a-z_]+/")
    file(RELATIVE_PATH _rel "${SRC}" "${_file}")
    foreach(_line IN LISTS _includes)
      string(REGEX REPLACE "^#include \"([a-z_]+)/([^\"]*)\".*" "\\1" _target "${_line}")
      string(REGEX REPLACE "^#include \"([^\"]*)\".*" "\\1" _header "${_line}")
      list(FIND _order ${_target} _target_level)
      if(_target_level GREATER _level AND NOT "${_rel}:${_header}" IN_LIST _allowed)
        list(APPEND _bad "${_rel} includes ${_header}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(_bad)
  list(JOIN _bad "\n  " _text)
  message(FATAL_ERROR "includes pointing up the subsystem order:\n  ${_text}")
endif()
