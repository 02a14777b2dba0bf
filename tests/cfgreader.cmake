# cfgreader.o in a C program: compiled as C and linked by the C compiler with the object
# alone, so any C++ runtime dependency in the configuration reader fails the build.
set(VESK_CFGREADER_OBJECT ${CMAKE_BINARY_DIR}/cfgreader.o)
set_source_files_properties(${VESK_CFGREADER_OBJECT} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
add_executable(cfgreader_link ${CMAKE_CURRENT_SOURCE_DIR}/cfgreader_link.c ${VESK_CFGREADER_OBJECT})
target_include_directories(cfgreader_link PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_target_properties(cfgreader_link PROPERTIES LINKER_LANGUAGE C)
add_dependencies(cfgreader_link cfgreader)
add_test(NAME cfgreader_link COMMAND cfgreader_link)
set_tests_properties(cfgreader_link PROPERTIES LABELS unit)
