# The tree's structure: no two modules of src/ include each other's headers in a loop.
find_program(VESK_STRUCTURE_PYTHON3 python3)
if(VESK_STRUCTURE_PYTHON3)
  add_test(NAME structure_include_loops
           COMMAND ${VESK_STRUCTURE_PYTHON3} -B ${CMAKE_CURRENT_SOURCE_DIR}/include_loops.py
                   ${CMAKE_SOURCE_DIR}/src)
  set_tests_properties(structure_include_loops PROPERTIES LABELS unit)
endif()
